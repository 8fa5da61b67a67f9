#pragma once

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace zentrel::test {

/// Keeps the newest samples of a stream and measures their spectrum with
/// KissFFT (Hann window), to find tones in what came out of the engine.
class Spectrum {
 public:
  static constexpr int kSize = 8192;  // about 170 ms at 48 kHz, 5.9 Hz per bin

  explicit Spectrum(int sampleRate = 48000) : sampleRate_(sampleRate) {}

  void add(const float* samples, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.insert(samples_.end(), samples, samples + count);
    while (samples_.size() > kSize) samples_.pop_front();
    total_ += count;
  }

  /// Samples seen since the start.
  std::size_t total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }

  /// Magnitudes of the newest kSize samples, one per bin; empty until that
  /// many arrived.
  std::vector<double> magnitudes() const {
    std::vector<float> window;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (samples_.size() < kSize) return {};
      window.assign(samples_.begin(), samples_.end());
    }
    for (int i = 0; i < kSize; ++i) window[i] *= static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (kSize - 1)));
    kiss_fftr_cfg cfg = kiss_fftr_alloc(kSize, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> out(kSize / 2 + 1);
    kiss_fftr(cfg, window.data(), out.data());
    kiss_fftr_free(cfg);
    std::vector<double> result(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) result[i] = std::hypot(out[i].r, out[i].i);
    return result;
  }

  double binHz() const { return double(sampleRate_) / kSize; }

  /// The frequency of the strongest bin above 50 Hz, or 0 without data.
  double dominantFrequency() const {
    const auto bins = magnitudes();
    if (bins.empty()) return 0;
    std::size_t best = 0;
    for (std::size_t i = static_cast<std::size_t>(50 / binHz()); i < bins.size(); ++i) {
      if (best == 0 || bins[i] > bins[best]) best = i;
    }
    return best * binHz();
  }

  /// Whether a tone stands out at `hz`: the strongest bin within 3 bins of
  /// it carries at least a tenth of the strongest bin overall and stands
  /// 20 dB above the median bin.
  bool hasPeakAt(double hz) const {
    auto bins = magnitudes();
    if (bins.empty()) return false;
    const auto centre = static_cast<std::ptrdiff_t>(std::lround(hz / binHz()));
    double local = 0;
    for (std::ptrdiff_t i = centre - 3; i <= centre + 3; ++i) {
      if (i >= 0 && i < static_cast<std::ptrdiff_t>(bins.size())) local = std::max(local, bins[i]);
    }
    double strongest = 0;
    for (double b : bins) strongest = std::max(strongest, b);
    auto sorted = bins;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    return local > 0 && local >= strongest / 10 && local > median * 10;
  }

  /// Root mean square of the newest kSize samples (0 without data).
  double rms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (samples_.empty()) return 0;
    double sum = 0;
    for (float s : samples_) sum += double(s) * s;
    return std::sqrt(sum / samples_.size());
  }

 private:
  const int sampleRate_;
  mutable std::mutex mutex_;
  std::deque<float> samples_;
  std::size_t total_ = 0;
};

}  // namespace zentrel::test

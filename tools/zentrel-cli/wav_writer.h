#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zentrel::cli {

/// A 16-bit PCM WAV file written as samples come: the header's sizes are
/// placeholders until `finish()` fixes them up, so a file cut short by a
/// crash still holds its samples. Not synchronised.
class WavWriter {
 public:
  /// Opens (truncates) `path`; `error()` says why it could not.
  WavWriter(const std::string& path, std::uint32_t sampleRate, std::uint16_t channels);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  /// Interleaved frames (one sample per channel each).
  void write(const std::int16_t* samples, std::size_t count);
  /// Writes the final sizes and closes the file; returns why that failed.
  std::optional<std::string> finish();

  const std::optional<std::string>& error() const { return error_; }
  std::uint32_t sampleRate() const { return sampleRate_; }
  std::uint16_t channels() const { return channels_; }
  double seconds() const { return static_cast<double>(frames_) / sampleRate_; }

 private:
  void fail(const std::string& what);

  std::FILE* file_ = nullptr;
  std::uint32_t sampleRate_;
  std::uint16_t channels_;
  std::uint64_t frames_ = 0;
  std::optional<std::string> error_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace zentrel::cli

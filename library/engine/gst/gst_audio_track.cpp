/*
 * Carries recorded blocks from the audio device module to the senders of a local source, and
 * decoded samples of a remote track into the playout mix. A local source registers with the module
 * when its first sink arrives and leaves when the last one is removed. Its mutex guards the sink
 * list and the registration flag, while volume and the track's flags are atomics. Ending a remote
 * track closes its playout input for good.
 */
#include "engine/gst/gst_audio_track.h"

#include <algorithm>
#include <cmath>

namespace zentrel::rtc::gst {

namespace {

// The level of a block as RFC 6464 states it: 0 (loudest) to 127 dBov.
int levelDbov(const std::int16_t* samples, int frames) {
  if (frames <= 0) return 127;
  double sum = 0;
  for (int i = 0; i < frames; ++i) sum += double(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / frames) / 32768.0;
  // Digital silence has no logarithm, so it takes the quietest level.
  if (rms <= 0) return 127;
  // Full scale gives 0; an RMS of 0.1 gives -20 * log10(0.1) = 20.
  return std::clamp(static_cast<int>(std::lround(-20.0 * std::log10(rms))), 0, 127);
}

}  // namespace

GstAudioSource::~GstAudioSource() {
  // Still set when sinks expired without a removeSink call, the other place that unregisters.
  if (registered_) GstAudioDeviceModule::shared().removeCaptureSink(this);
}

void GstAudioSource::setVolume(double volume) { volume_.store(std::clamp(volume, 0.0, 10.0)); }

void GstAudioSource::onCapturedBlock(const float* samples, int frames, int sampleRate) {
  std::vector<std::shared_ptr<AudioBlockSink>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& weak : sinks_) {
      // Strong references keep each sink alive through its pushBlock call, which runs after the
      // mutex is released.
      if (auto sink = weak.lock()) targets.push_back(std::move(sink));
    }
  }
  if (targets.empty()) return;
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames));
  const double gain = volume_.load() * 32768.0;
  for (int i = 0; i < frames; ++i) {
    pcm[i] = static_cast<std::int16_t>(std::clamp(std::lround(samples[i] * gain), -32768L, 32767L));
  }
  const int level = levelDbov(pcm.data(), frames);
  for (const auto& sink : targets) sink->pushBlock(pcm.data(), frames, sampleRate, level);
}

int GstAudioSource::addSink(const std::shared_ptr<AudioBlockSink>& sink) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.push_back(sink);
    // Decided under the lock, so of two concurrent callers just one registers; the module is
    // called once the lock is released.
    first = !registered_;
    registered_ = true;
  }
  return first ? GstAudioDeviceModule::shared().addCaptureSink(shared_from_this()) : 0;
}

void GstAudioSource::removeSink(const AudioBlockSink* sink) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(sinks_, [sink](const std::weak_ptr<AudioBlockSink>& known) {
      auto live = known.lock();
      // Expired sinks go too, so they cannot keep the source registered.
      return !live || live.get() == sink;
    });
    last = registered_ && sinks_.empty();
    if (last) registered_ = false;
  }
  if (last) GstAudioDeviceModule::shared().removeCaptureSink(this);
}

void GstRemoteAudioSource::setVolume(double volume) { input_->setVolume(std::clamp(volume, 0.0, 10.0)); }

std::shared_ptr<GstAudioTrack> GstAudioTrack::local(std::shared_ptr<GstAudioSource> source, std::string trackId) {
  return std::shared_ptr<GstAudioTrack>(new GstAudioTrack(std::move(source), std::move(trackId)));
}

std::shared_ptr<GstAudioTrack> GstAudioTrack::remote(std::string trackId) {
  auto source = std::make_shared<GstRemoteAudioSource>(GstAudioDeviceModule::shared().addPlayoutInput());
  return std::shared_ptr<GstAudioTrack>(new GstAudioTrack(std::move(source), std::move(trackId)));
}

void GstAudioTrack::deliver(const float* samples, int frames) {
  if (ended_.load() || !enabled_.load()) return;
  if (auto remote = std::dynamic_pointer_cast<GstRemoteAudioSource>(source_)) remote->input()->push(samples, frames);
}

void GstAudioTrack::end() {
  // The exchange lets one caller through, so a repeated end does nothing.
  if (ended_.exchange(true)) return;
  if (auto remote = std::dynamic_pointer_cast<GstRemoteAudioSource>(source_)) remote->input()->close();
}

}  // namespace zentrel::rtc::gst

#pragma once

#include "engine/audio_track.h"
#include "engine/gst/gst_audio_device_module.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zentrel::rtc::gst {

/// Takes the 10 ms blocks of a local audio source: a sender.
class AudioBlockSink {
 public:
  virtual ~AudioBlockSink() = default;
  /// Mono 16-bit samples, on the engine's audio thread.
  virtual void pushBlock(const std::int16_t* samples, int frames, int sampleRate, int levelDbov) = 0;
};

/// A local audio source: what the audio device module records, scaled by
/// the source's volume and handed to every sender of its tracks. Recording
/// runs while the source has a sender.
class GstAudioSource : public AudioSource, public CaptureSink, public std::enable_shared_from_this<GstAudioSource> {
 public:
  GstAudioSource() = default;
  ~GstAudioSource() override;

  double volume() const override { return volume_.load(); }
  void setVolume(double volume) override;

  void onCapturedBlock(const float* samples, int frames, int sampleRate) override;

  /// The first sink starts recording; returns what starting answered.
  int addSink(const std::shared_ptr<AudioBlockSink>& sink);
  void removeSink(const AudioBlockSink* sink);

 private:
  std::atomic<double> volume_{1.0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<AudioBlockSink>> sinks_;
  bool registered_ = false;
};

/// The volume of a remote audio track: its stream's gain in the playout mix.
class GstRemoteAudioSource : public AudioSource {
 public:
  explicit GstRemoteAudioSource(std::shared_ptr<PlayoutInput> input) : input_(std::move(input)) {}
  double volume() const override { return input_->volume(); }
  void setVolume(double volume) override;
  const std::shared_ptr<PlayoutInput>& input() const { return input_; }

 private:
  const std::shared_ptr<PlayoutInput> input_;
};

/// An audio track of this engine: local (a `GstAudioSource`; disabled, it
/// sends silence) or remote (a stream in the playout mix; disabled, it is
/// not heard).
class GstAudioTrack : public AudioTrack {
 public:
  static std::shared_ptr<GstAudioTrack> local(std::shared_ptr<GstAudioSource> source, std::string trackId);
  /// Joins the playout mix at once.
  static std::shared_ptr<GstAudioTrack> remote(std::string trackId);

  std::string trackId() const override { return trackId_; }
  MediaType kind() const override { return MediaType::audio; }
  bool isEnabled() const override { return enabled_.load(); }
  void setEnabled(bool enabled) override { enabled_.store(enabled); }
  MediaStreamTrackState readyState() const override {
    return ended_.load() ? MediaStreamTrackState::ended : MediaStreamTrackState::live;
  }
  std::shared_ptr<AudioSource> source() const override { return source_; }

  /// The local source, or null for a remote track.
  std::shared_ptr<GstAudioSource> gstSource() const { return std::dynamic_pointer_cast<GstAudioSource>(source_); }
  /// Decoded samples of a remote track (mono floats in [-1, 1] at
  /// `sampleRate`, which must be the engine's); dropped while disabled or
  /// ended.
  void deliver(const float* samples, int frames);
  /// A remote track ends when its connection closes, and leaves the mix.
  void end();

 private:
  GstAudioTrack(std::shared_ptr<AudioSource> source, std::string trackId)
      : source_(std::move(source)), trackId_(std::move(trackId)) {}

  const std::shared_ptr<AudioSource> source_;
  const std::string trackId_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> ended_{false};
};

}  // namespace zentrel::rtc::gst

#pragma once

#include <zentrel/audio_capture_options.h>
#include <zentrel/audio_publish_options.h>
#include <zentrel/track.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zentrel {

class AudioRenderer;

/// The microphone track this client publishes.
class LocalAudioTrack final : public Track {
 public:
  class Impl;
  explicit LocalAudioTrack(std::shared_ptr<Impl> impl);

  /// A track on a new engine audio source with these voice-processing
  /// switches (all off when none are given). Blocks while the engine
  /// makes the source; not from a delegate queue.
  static std::shared_ptr<LocalAudioTrack> createTrack(std::string name = std::string(microphoneName),
                                                      std::optional<AudioCaptureOptions> options = std::nullopt,
                                                      bool reportStatistics = false);

  /// Mutes the engine track and tells the server (through the
  /// publication); muting a muted track does nothing. Throws `ZentrelError`.
  void mute();
  void unmute();
  /// Callback forms: `completion` runs on a pool thread, never inline.
  void mute(std::function<void(std::exception_ptr)> completion);
  void unmute(std::function<void(std::exception_ptr)> completion);

  AudioCaptureOptions captureOptions() const;
  /// The options it was last published with.
  std::optional<AudioPublishOptions> publishOptions() const;
  PublishState publishState() const;

  /// Renderers of the recorded (microphone) audio.
  void addAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer);
  void removeAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer);
};

}  // namespace zentrel

#pragma once

#include <zentrel/audio_engine_observer.h>
#include <zentrel/audio_manager_state.h>
#include <zentrel/audio_session.h>

#include <functional>
#include <memory>

namespace zentrel {

/// The first observer of the default chain: configures the audio session
/// when the engine is enabled and disabled. Recording takes the
/// `playAndRecordSpeaker` configuration, playout alone `playback`, and the
/// session is deactivated when neither is left. When the audio manager has
/// a custom configuration callback, the session is left alone and the
/// callback is called instead, once per change of either flag.
///
/// A failed activation answers `engineWillEnable` with -4100 without
/// calling the next observer; other session failures are logged only.
class DefaultAudioSessionObserver : public AudioEngineObserver {
 public:
  /// Gives the audio manager's current custom configuration callback
  /// (empty when there is none). Read at every event, so a callback
  /// installed later takes effect at the next one.
  using CustomConfigureFuncSource = std::function<AudioManagerState::CustomConfigureFunc()>;

  /// `session` null means `AudioSession::shared()`; an empty source means
  /// the callback is never present.
  static std::shared_ptr<DefaultAudioSessionObserver> create(
      std::shared_ptr<AudioSession> session = nullptr, CustomConfigureFuncSource customConfigureFunc = {});
  ~DefaultAudioSessionObserver() override;

  std::shared_ptr<AudioEngineObserver> next() const override;
  void setNext(std::shared_ptr<AudioEngineObserver> next) override;

  int engineWillEnable(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) override;
  int engineDidDisable(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) override;

  /// True after a successful activation, false after a successful
  /// deactivation.
  bool isSessionActive() const;
  /// The flags of the last `engineWillEnable` that did not fail, or of the
  /// last `engineDidDisable`.
  bool isPlayoutEnabled() const;
  bool isRecordingEnabled() const;

 private:
  struct Impl;
  explicit DefaultAudioSessionObserver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel

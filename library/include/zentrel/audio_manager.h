#pragma once

#include <zentrel/audio_custom_processing_delegate.h>
#include <zentrel/audio_device.h>
#include <zentrel/audio_engine_observer.h>
#include <zentrel/audio_manager_state.h>
#include <zentrel/audio_manager_types.h>
#include <zentrel/audio_renderer.h>
#include <zentrel/audio_session_configuration.h>
#include <zentrel/default_mixer_audio_observer.h>
#include <zentrel/observable.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zentrel {

namespace audio {
struct AudioManagerFactory;
}

/// The process-wide owner of the library's audio set-up, between the media
/// engine's audio device module and the host:
/// - hands the module's engine life-cycle events down the chain of
///   `engineObservers` (by default a `DefaultAudioSessionObserver`, then
///   `mixer()`) and returns the chain's answer to the engine;
/// - exposes the module's switches; the operations that say "throws" turn
///   a non-zero module result into `ZentrelError` (`audioSession` for
///   -4100, otherwise `audioEngine` "Audio engine returned error code: N")
///   and change nothing else;
/// - relays muted-speech activity and device-list changes to host
///   callbacks, called on the engine's thread;
/// - lets host code process captured and rendered audio in place
///   (`AudioCustomProcessingDelegate`, on the audio thread) and observe it
///   as PCM buffers (`AudioRenderer`, on a queue of the library, never on
///   the audio thread).
///
/// Thread-safe. The engine holds the manager only weakly.
class AudioManager : public std::enable_shared_from_this<AudioManager> {
 public:
  using OnDevicesDidUpdate = std::function<void(AudioManager&)>;
  using OnMutedSpeechActivity = std::function<void(AudioManager&, SpeechActivityEvent)>;

  /// The one instance, made on first use (which also makes the engine's
  /// audio device module). Never destroyed: engine threads may still call
  /// into it while the process ends.
  static AudioManager& shared();
  /// Makes `shared()` if it does not exist yet.
  static void prepare();

  /// Chooses the kind of audio device module the engine factory makes.
  /// Throws `ZentrelError(invalidState)` "Cannot set this property after the
  /// peer connection has been initialized" once the factory exists.
  static void setAudioDeviceModuleType(AudioDeviceModuleType type);

  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  /// `unknown` when the module reports a mode of its own.
  MicrophoneMuteMode microphoneMuteMode() const;
  /// Throws `ZentrelError(invalidState)` "Unsupported mute mode specified"
  /// for `unknown`, or the module's error.
  void setMicrophoneMuteMode(MicrophoneMuteMode mode);
  /// The restart mode, as a flag.
  bool isLegacyMuteMode() const;
  /// Throws the module's error.
  void setLegacyMuteMode(bool enabled);

  bool isVoiceProcessingEnabled() const;
  /// Throws the module's error.
  void setVoiceProcessingEnabled(bool enabled);
  /// Under a platform-default module, the factory's setting.
  bool isVoiceProcessingBypassed() const;
  /// Under a platform-default module whose factory exists, only logs an
  /// error: the factory read the setting when it was built.
  void setVoiceProcessingBypassed(bool bypassed);
  bool isVoiceProcessingAGCEnabled() const;
  void setVoiceProcessingAGCEnabled(bool enabled);
  bool isAdvancedDuckingEnabled() const;
  void setAdvancedDuckingEnabled(bool enabled);
  /// `default_` for a level the module reports that is not in the list.
  AudioDuckingLevel duckingLevel() const;
  void setDuckingLevel(AudioDuckingLevel level);
  bool isManualRenderingMode() const;
  /// Throws the module's error.
  void setManualRenderingMode(bool enabled);
  bool isRecordingAlwaysPreparedMode() const;
  /// Throws the module's error.
  void setRecordingAlwaysPreparedMode(bool enabled);

  /// Un-mutes the engine's audio processing, then starts recording. Throws
  /// the module's error.
  void startLocalRecording();
  /// Throws the module's error.
  void stopLocalRecording();
  bool isEngineRunning() const;
  bool isMicrophoneMuted() const;
  /// A module failure is logged, not thrown.
  void setMicrophoneMuted(bool muted);

  /// The observers engine events go through, first to last. A new list
  /// takes effect at the next event.
  std::vector<std::shared_ptr<AudioEngineObserver>> engineObservers() const;
  void setEngineObservers(std::vector<std::shared_ptr<AudioEngineObserver>> observers);
  /// The shared mixer (in the default observer list).
  const std::shared_ptr<DefaultMixerAudioObserver>& mixer() const noexcept;

  /// Called on the engine's thread when the device list changes.
  OnDevicesDidUpdate onDeviceUpdate() const;
  void setOnDeviceUpdate(OnDevicesDidUpdate callback);
  /// Called on the engine's thread when speech starts or ends while the
  /// microphone is muted.
  OnMutedSpeechActivity onMutedSpeechActivity() const;
  void setOnMutedSpeechActivity(OnMutedSpeechActivity callback);

  /// Processes captured audio before it is sent; held weakly.
  std::shared_ptr<AudioCustomProcessingDelegate> capturePostProcessingDelegate() const;
  /// Also publishes the value on `capturePostProcessingDelegateSubject()`.
  void setCapturePostProcessingDelegate(const std::shared_ptr<AudioCustomProcessingDelegate>& delegate);
  /// Every value given to `setCapturePostProcessingDelegate`; empty at first.
  const Observable<std::weak_ptr<AudioCustomProcessingDelegate>>& capturePostProcessingDelegateSubject() const;
  /// Processes remote audio before it is played; held weakly.
  std::shared_ptr<AudioCustomProcessingDelegate> renderPreProcessingDelegate() const;
  void setRenderPreProcessingDelegate(const std::shared_ptr<AudioCustomProcessingDelegate>& delegate);

  /// Renderers of captured audio (after capture processing); held weakly.
  void addLocalAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer);
  void removeLocalAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer);
  /// Renderers of remote audio (after render processing); held weakly.
  void addRemoteAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer);
  void removeRemoteAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer);

  /// When set, the default session observer leaves the audio session alone
  /// and calls this instead.
  AudioManagerState::CustomConfigureFunc customConfigureAudioSessionFunc() const;
  void setCustomConfigureAudioSessionFunc(AudioManagerState::CustomConfigureFunc func);
  bool isSpeakerOutputPreferred() const;
  void setSpeakerOutputPreferred(bool preferred);
  std::optional<AudioSessionConfiguration> sessionConfiguration() const;
  void setSessionConfiguration(std::optional<AudioSessionConfiguration> configuration);

  /// The engine's default devices when the manager was made.
  const AudioDevice& defaultOutputDevice() const noexcept;
  const AudioDevice& defaultInputDevice() const noexcept;
  /// The device in use.
  AudioDevice outputDevice() const;
  AudioDevice inputDevice() const;
  /// Uses a device of `outputDevices()` / `inputDevices()`; one the engine
  /// does not list is logged and ignored.
  void setOutputDevice(const AudioDevice& device);
  void setInputDevice(const AudioDevice& device);
  /// The system's devices and, always, the engine's virtual ones
  /// (`AudioDevice::virtualInputId`, `AudioDevice::virtualOutputId`).
  std::vector<AudioDevice> outputDevices() const;
  std::vector<AudioDevice> inputDevices() const;

 private:
  friend struct audio::AudioManagerFactory;
  struct Impl;
  explicit AudioManager(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel

#pragma once

#include <zentrel/audio_engine.h>
#include <zentrel/audio_engine_observer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrel::rtc {

/// 10 ms of audio as the engine processes it: one array of float samples
/// per channel, in the range of 16-bit integers. Processing delegates may
/// change the samples in place.
class EngineAudioBuffer {
 public:
  EngineAudioBuffer(std::vector<std::vector<float>>& channels, int sampleRate)
      : channels_(channels), sampleRate_(sampleRate) {}

  int channels() const noexcept { return static_cast<int>(channels_.size()); }
  int frames() const noexcept { return channels_.empty() ? 0 : static_cast<int>(channels_[0].size()); }
  /// Bands of 160 frames above 16 kHz (the engine splits them for
  /// processing), otherwise one band of every frame.
  int bands() const noexcept { return frames() > 160 && frames() % 160 == 0 ? frames() / 160 : 1; }
  int framesPerBand() const noexcept { return bands() > 0 ? frames() / bands() : 0; }
  int sampleRate() const noexcept { return sampleRate_; }
  /// One channel's samples, or null for an index out of range.
  float* rawBuffer(int channel) noexcept {
    return channel >= 0 && channel < channels() ? channels_[static_cast<std::size_t>(channel)].data() : nullptr;
  }

 private:
  std::vector<std::vector<float>>& channels_;
  int sampleRate_;
};

/// Custom processing on the capture path (after the engine's own, on what
/// is sent) or the render path (before the speaker). Called on the
/// engine's audio thread.
class AudioProcessingDelegate {
 public:
  virtual ~AudioProcessingDelegate() = default;
  virtual void audioProcessingInitialize(int sampleRate, int channels) = 0;
  virtual void audioProcessingProcess(EngineAudioBuffer& buffer) = 0;
  virtual void audioProcessingRelease() = 0;
};

/// What the module tells its owner. The integer answers follow the
/// observers' convention: 0 lets the engine go ahead, anything else stops
/// the step and is returned by the operation that caused it.
class AudioDeviceModuleDelegate {
 public:
  virtual ~AudioDeviceModuleDelegate() = default;
  virtual int engineDidCreate(AudioEngine* engine) = 0;
  virtual int engineWillEnable(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) = 0;
  virtual int engineWillStart(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) = 0;
  virtual int engineDidStop(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) = 0;
  virtual int engineDidDisable(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) = 0;
  virtual int engineWillRelease(AudioEngine* engine) = 0;
  virtual int engineWillConnectOutput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                      const AudioFormat& format, const AudioEngineContext& context) = 0;
  virtual int engineWillConnectInput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                     const AudioFormat& format, const AudioEngineContext& context) = 0;
  /// 0 when speech starts while the microphone is muted, 1 when it ends.
  virtual void mutedSpeechActivity(int event) = 0;
  virtual void devicesDidUpdate() = 0;
};

/// The key under which `engineWillConnectInput`'s context holds the
/// engine's input mixer (a `std::shared_ptr<AudioMixerNode>`).
using zentrel::audioEngineInputMixerNodeKey;

/// An input or output device. Type 0 is output, 1 input.
struct AudioDeviceInfo {
  std::string deviceId;
  std::string name;
  bool isDefault = false;
  int type = 0;
  bool operator==(const AudioDeviceInfo&) const = default;
};

/// A device of our own for machines without sound hardware, or for tests:
/// a generated or recorded input, and a discarding or recording output.
struct VirtualAudioInput {
  enum class Kind { silence, tone, noise, wavFile };
  Kind kind = Kind::silence;
  double frequency = 440.0;  // tone
  double amplitude = 0.25;   // tone and noise, of full scale
  std::string path;          // WAV file, played once, then silence
};
struct VirtualAudioOutput {
  enum class Kind { null, wavFile };
  Kind kind = Kind::null;
  std::string path;  // WAV file written while playout runs
};

/// The engine's audio device module: captures the microphone, mixes it
/// with what the host adds, hands 10 ms blocks to the local audio tracks,
/// and plays out the mix of the remote ones. It drives an `AudioEngine`
/// through the life cycle its delegate observes: created, enabled
/// (after asking to wire input and output), started, stopped, disabled,
/// released. Operations returning `int` return 0 or the code that stopped
/// them. Thread-safe.
class AudioDeviceModule {
 public:
  virtual ~AudioDeviceModule() = default;

  /// Held strongly; null detaches the delegate. Events without a delegate
  /// are answered with 0.
  virtual void setDelegate(std::shared_ptr<AudioDeviceModuleDelegate> delegate) = 0;

  // Switches.
  /// 0 mutes by silencing the processed input, 1 by stopping recording.
  virtual int muteMode() const = 0;
  virtual int setMuteMode(int mode) = 0;
  virtual bool isVoiceProcessingEnabled() const = 0;
  virtual int setVoiceProcessingEnabled(bool enabled) = 0;
  virtual bool isVoiceProcessingBypassed() const = 0;
  virtual void setVoiceProcessingBypassed(bool bypassed) = 0;
  virtual bool isVoiceProcessingAGCEnabled() const = 0;
  virtual void setVoiceProcessingAGCEnabled(bool enabled) = 0;
  virtual bool isAdvancedDuckingEnabled() const = 0;
  virtual void setAdvancedDuckingEnabled(bool enabled) = 0;
  virtual int duckingLevel() const = 0;
  virtual void setDuckingLevel(int level) = 0;
  /// Without devices: the input node is absent and nothing reaches a
  /// speaker; the engine still renders on its clock.
  virtual bool isManualRenderingMode() const = 0;
  virtual int setManualRenderingMode(bool enabled) = 0;
  /// Recording stays enabled (not started) whenever the engine is.
  virtual bool isRecordingAlwaysPreparedMode() const = 0;
  virtual int setRecordingAlwaysPreparedMode(bool enabled) = 0;
  virtual bool isMicrophoneMuted() const = 0;
  virtual int setMicrophoneMuted(bool muted) = 0;

  /// Recording on behalf of the host (besides the local tracks).
  virtual int initAndStartRecording() = 0;
  virtual int stopRecording() = 0;
  virtual bool isRecording() const = 0;
  virtual bool isPlaying() const = 0;
  virtual bool isEngineRunning() const = 0;

  // Devices.
  virtual std::vector<AudioDeviceInfo> devices(int type) const = 0;
  virtual AudioDeviceInfo defaultDevice(int type) const = 0;
  /// The device in use for the type.
  virtual AudioDeviceInfo currentDevice(int type) const = 0;
  /// Chooses a listed device; false when there is no such device. Takes
  /// effect at once while running.
  virtual bool selectDevice(int type, const std::string& deviceId) = 0;
  /// Configures the virtual devices (and selects them).
  virtual void setVirtualInput(const VirtualAudioInput& input) = 0;
  virtual void setVirtualOutput(const VirtualAudioOutput& output) = 0;

  // The default audio processing module.
  virtual void setCapturePostProcessingDelegate(std::shared_ptr<AudioProcessingDelegate> delegate) = 0;
  virtual void setRenderPreProcessingDelegate(std::shared_ptr<AudioProcessingDelegate> delegate) = 0;
  /// A muted processing module sends silence.
  virtual void setProcessingMuted(bool muted) = 0;

  /// Sees every 10 ms block that reaches the speaker (after the render
  /// processing), on the engine's audio thread. Returns an id for
  /// `removePlayoutTap`.
  using PlayoutTap = std::function<void(const std::vector<std::vector<float>>& block, int sampleRate)>;
  virtual int addPlayoutTap(PlayoutTap tap) = 0;
  virtual void removePlayoutTap(int id) = 0;

  /// The format blocks are rendered in: 48 kHz, one channel, 32-bit float.
  virtual AudioFormat engineFormat() const = 0;
  /// The engine while it exists.
  virtual std::shared_ptr<AudioEngine> engine() const = 0;
};

/// The process-wide module the engine plays and records with, made on
/// first use (defined by the engine's implementation).
AudioDeviceModule& sharedAudioDeviceModule();

}  // namespace zentrel::rtc

#pragma once

#include "engine/audio_device_module.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zentrel::rtc::gst {

/// Takes every 10 ms block the engine records (the input mixer's output,
/// after processing): a local audio source.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  /// On the engine's audio thread; `samples` holds `frames` mono floats in
  /// the range of 16-bit integers.
  virtual void onCapturedBlock(const float* samples, int frames, int sampleRate) = 0;
};

/// One remote audio stream on its way to the speaker. Decoded samples are
/// queued on a player node of the engine's output mixer; beyond 200 ms of
/// backlog the newest are dropped and counted. Removed from the mix when
/// destroyed.
class PlayoutInput {
 public:
  ~PlayoutInput();
  /// Leaves the mix for good (the stream ended); later samples are dropped.
  void close();
  /// Mono samples in the engine's format (floats in [-1, 1]) at its rate.
  void push(const float* samples, int frames);
  /// 0 to 10; 1 leaves the samples as they are.
  void setVolume(double volume) { volume_.store(volume); }
  double volume() const { return volume_.load(); }
  std::uint64_t droppedFrames() const { return dropped_.load(); }

 private:
  friend class GstAudioDeviceModule;
  PlayoutInput() = default;
  std::shared_ptr<AudioPlayerNode> player_ = AudioPlayerNode::create();
  std::atomic<double> volume_{1.0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<class GstAudioDeviceModule*> module_{nullptr};
};

/// The audio device module on GStreamer: a capture pipeline (device →
/// voice processing with webrtcdsp → appsink), the `AudioEngine` graph
/// rendered every 10 ms on a thread of its own, and an output pipeline
/// (appsrc → device). Devices come from GStreamer's device monitor
/// (PulseAudio) when there is one; the virtual pair is always there.
class GstAudioDeviceModule : public AudioDeviceModule {
 public:
  /// The process-wide module, made on first use and never destroyed (the
  /// engine's threads may use it while the process ends).
  static GstAudioDeviceModule& shared();

  void setDelegate(std::shared_ptr<AudioDeviceModuleDelegate> delegate) override;
  int muteMode() const override;
  int setMuteMode(int mode) override;
  bool isVoiceProcessingEnabled() const override;
  int setVoiceProcessingEnabled(bool enabled) override;
  bool isVoiceProcessingBypassed() const override;
  void setVoiceProcessingBypassed(bool bypassed) override;
  bool isVoiceProcessingAGCEnabled() const override;
  void setVoiceProcessingAGCEnabled(bool enabled) override;
  bool isAdvancedDuckingEnabled() const override;
  void setAdvancedDuckingEnabled(bool enabled) override;
  int duckingLevel() const override;
  void setDuckingLevel(int level) override;
  bool isManualRenderingMode() const override;
  int setManualRenderingMode(bool enabled) override;
  bool isRecordingAlwaysPreparedMode() const override;
  int setRecordingAlwaysPreparedMode(bool enabled) override;
  bool isMicrophoneMuted() const override;
  int setMicrophoneMuted(bool muted) override;
  int initAndStartRecording() override;
  int stopRecording() override;
  bool isRecording() const override;
  bool isPlaying() const override;
  bool isEngineRunning() const override;
  std::vector<AudioDeviceInfo> devices(int type) const override;
  AudioDeviceInfo defaultDevice(int type) const override;
  AudioDeviceInfo currentDevice(int type) const override;
  bool selectDevice(int type, const std::string& deviceId) override;
  void setVirtualInput(const VirtualAudioInput& input) override;
  void setVirtualOutput(const VirtualAudioOutput& output) override;
  void setCapturePostProcessingDelegate(std::shared_ptr<AudioProcessingDelegate> delegate) override;
  void setRenderPreProcessingDelegate(std::shared_ptr<AudioProcessingDelegate> delegate) override;
  void setProcessingMuted(bool muted) override;
  int addPlayoutTap(PlayoutTap tap) override;
  void removePlayoutTap(int id) override;
  AudioFormat engineFormat() const override;
  std::shared_ptr<AudioEngine> engine() const override;

  /// A local source starts taking blocks; the first starts recording.
  /// Returns what starting answered (0 when it was running).
  int addCaptureSink(const std::shared_ptr<CaptureSink>& sink);
  /// The last one gone stops recording (unless the host records).
  void removeCaptureSink(const CaptureSink* sink);
  /// A new stream for the speaker; the first starts playout (on the engine
  /// queue, since this is called from streaming threads).
  std::shared_ptr<PlayoutInput> addPlayoutInput();

  /// Captured blocks dropped because the engine thread fell behind.
  std::uint64_t droppedCaptureFrames() const;

 private:
  friend class PlayoutInput;
  struct Impl;
  GstAudioDeviceModule();
  void removePlayoutInput(PlayoutInput* input);
  const std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel::rtc::gst

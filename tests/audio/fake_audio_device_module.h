/*
 * Keeps the state of an rtc::AudioDeviceModule in public fields, so a test can set what the
 * manager will read and inspect what it wrote. Setters that return a code go through apply(),
 * which consults the shared result field, while void setters and device selection act regardless
 * of it. Recording starts and stops are also logged in calls, and the device queries search
 * deviceList by type.
 */
#pragma once

#include "engine/audio_device_module.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zentrel::test {

/// A device module that keeps its switches in fields. Operations that
/// return a result code answer `result` and change nothing unless it is 0,
/// as a module that refuses would. Single-threaded: the manager's logic is
/// what is under test here, not the engine.
class FakeAudioDeviceModule : public rtc::AudioDeviceModule {
 public:
  // Set this to a nonzero code to make the operations that go through apply() refuse; it stays in
  // force until it is changed back.
  int result = 0;
  std::shared_ptr<rtc::AudioDeviceModuleDelegate> delegate;
  std::shared_ptr<rtc::AudioProcessingDelegate> capture, render;
  int muteModeValue = 0;
  bool voiceProcessing = true, bypassed = false, agc = false, ducking = false;
  int duckingLevelValue = 0;
  bool manualRendering = false, recordingAlwaysPrepared = false, microphoneMuted = false;
  // No method here changes engineRunning; a test assigns it directly. processingMuted starts true,
  // so a recording started before setProcessingMuted(false) is logged with the muted suffix.
  bool recording = false, processingMuted = true, engineRunning = false;
  std::vector<std::string> calls;  // the operations that change the engine, in order
  // The last value is the type: 0 for the two outputs, 1 for the microphone. Each type has one
  // default, and current starts out on it.
  std::vector<rtc::AudioDeviceInfo> deviceList = {
      {"speaker", "Speaker", true, 0}, {"hdmi", "HDMI", false, 0}, {"mic", "Microphone", true, 1}};
  std::map<int, std::string> current = {{0, "speaker"}, {1, "mic"}};

  void setDelegate(std::shared_ptr<rtc::AudioDeviceModuleDelegate> d) override { delegate = std::move(d); }

  int muteMode() const override { return muteModeValue; }
  int setMuteMode(int mode) override { return apply(muteModeValue, mode); }
  bool isVoiceProcessingEnabled() const override { return voiceProcessing; }
  int setVoiceProcessingEnabled(bool enabled) override { return apply(voiceProcessing, enabled); }
  bool isVoiceProcessingBypassed() const override { return bypassed; }
  void setVoiceProcessingBypassed(bool value) override { bypassed = value; }
  bool isVoiceProcessingAGCEnabled() const override { return agc; }
  void setVoiceProcessingAGCEnabled(bool value) override { agc = value; }
  bool isAdvancedDuckingEnabled() const override { return ducking; }
  void setAdvancedDuckingEnabled(bool value) override { ducking = value; }
  int duckingLevel() const override { return duckingLevelValue; }
  void setDuckingLevel(int level) override { duckingLevelValue = level; }
  bool isManualRenderingMode() const override { return manualRendering; }
  int setManualRenderingMode(bool enabled) override { return apply(manualRendering, enabled); }
  bool isRecordingAlwaysPreparedMode() const override { return recordingAlwaysPrepared; }
  int setRecordingAlwaysPreparedMode(bool enabled) override { return apply(recordingAlwaysPrepared, enabled); }
  bool isMicrophoneMuted() const override { return microphoneMuted; }
  int setMicrophoneMuted(bool muted) override { return apply(microphoneMuted, muted); }

  int initAndStartRecording() override {
    // Logged before apply() runs, so a refused attempt shows up in calls while recording stays as
    // it was. The text captures the mute state at that moment, which lets a test check that muting
    // came before the start.
    calls.push_back(processingMuted ? "start recording (processing muted)" : "start recording");
    return apply(recording, true);
  }
  int stopRecording() override {
    calls.push_back("stop recording");
    return apply(recording, false);
  }
  bool isRecording() const override { return recording; }
  bool isPlaying() const override { return false; }
  bool isEngineRunning() const override { return engineRunning; }

  std::vector<rtc::AudioDeviceInfo> devices(int type) const override {
    std::vector<rtc::AudioDeviceInfo> of;
    for (const auto& d : deviceList) {
      if (d.type == type) of.push_back(d);
    }
    return of;
  }
  rtc::AudioDeviceInfo defaultDevice(int type) const override {
    for (const auto& d : deviceList) {
      if (d.type == type && d.isDefault) return d;
    }
    return {};
  }
  rtc::AudioDeviceInfo currentDevice(int type) const override {
    for (const auto& d : deviceList) {
      // The type is compared first, so at() is reached only when a device of that type is listed;
      // it throws std::out_of_range if current has no entry for the type. An id in current that
      // matches no listed device falls through to the empty info.
      if (d.type == type && d.deviceId == current.at(type)) return d;
    }
    return {};
  }
  bool selectDevice(int type, const std::string& deviceId) override {
    for (const auto& d : deviceList) {
      if (d.type == type && d.deviceId == deviceId) {
        // Reached only for an id listed under the same type: selecting "mic" as type 0 returns
        // false and leaves current alone.
        current[type] = deviceId;
        return true;
      }
    }
    return false;
  }
  void setVirtualInput(const rtc::VirtualAudioInput&) override {}
  void setVirtualOutput(const rtc::VirtualAudioOutput&) override {}

  void setCapturePostProcessingDelegate(std::shared_ptr<rtc::AudioProcessingDelegate> d) override {
    capture = std::move(d);
  }
  void setRenderPreProcessingDelegate(std::shared_ptr<rtc::AudioProcessingDelegate> d) override {
    render = std::move(d);
  }
  void setProcessingMuted(bool muted) override { processingMuted = muted; }

  int addPlayoutTap(PlayoutTap) override { return 0; }
  void removePlayoutTap(int) override {}
  AudioFormat engineFormat() const override {
    return *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 48000, 1, false);
  }
  std::shared_ptr<AudioEngine> engine() const override { return nullptr; }

 private:
  template <class T>
  int apply(T& field, T value) {
    // With result 0 the value is stored and 0 returned; with -1, say, the field keeps its old
    // value and the caller gets -1.
    if (result == 0) field = value;
    return result;
  }
};

}  // namespace zentrel::test

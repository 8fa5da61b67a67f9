#pragma once

#include "engine/audio_device_module.h"
#include "support/state_sync.h"

#include <zentrel/audio_manager.h>

#include <memory>

namespace zentrel::audio {

/// The audio manager as the device module's delegate. Holds the manager
/// weakly: every event first takes a strong reference and is answered with
/// 0 when the manager is gone. Engine events go down the chain built from
/// the manager's current observer list (0 for an empty list); the two
/// notifications go to the manager's host callbacks. Runs on the engine's
/// threads and holds no lock while calling out.
class AudioDeviceModuleDelegateAdapter : public rtc::AudioDeviceModuleDelegate {
 public:
  void setAudioManager(std::weak_ptr<AudioManager> manager);

  int engineDidCreate(AudioEngine* engine) override;
  int engineWillEnable(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) override;
  int engineWillStart(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) override;
  int engineDidStop(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) override;
  int engineDidDisable(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled) override;
  int engineWillRelease(AudioEngine* engine) override;
  int engineWillConnectOutput(AudioEngine* engine, AudioNode* src, AudioNode* dst, const AudioFormat& format,
                              const AudioEngineContext& context) override;
  int engineWillConnectInput(AudioEngine* engine, AudioNode* src, AudioNode* dst, const AudioFormat& format,
                             const AudioEngineContext& context) override;
  void mutedSpeechActivity(int event) override;
  void devicesDidUpdate() override;

 private:
  template <class Call>
  int forward(const char* event, Call&& call);

  StateSync<std::weak_ptr<AudioManager>> manager_{std::weak_ptr<AudioManager>{}};
};

}  // namespace zentrel::audio

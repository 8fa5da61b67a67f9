#include <zentrel/audio_manager.h>

#include "audio/audio_manager_factory.h"
#include "engine/audio_device_module.h"

namespace zentrel {

// Kept apart so that only what uses the shared manager pulls in the
// engine's device module.
AudioManager& AudioManager::shared() {
  // Never destroyed: engine threads may call into it while the process ends.
  static const std::shared_ptr<AudioManager>* const instance =
      new std::shared_ptr<AudioManager>(audio::AudioManagerFactory::create(rtc::sharedAudioDeviceModule()));
  return **instance;
}

void AudioManager::prepare() { (void)shared(); }

}  // namespace zentrel

#pragma once

#include "engine/audio_device_module.h"

#include <zentrel/audio_manager.h>
#include <zentrel/audio_session.h>

#include <memory>

namespace zentrel::audio {

/// Makes audio managers over a given device module: the shared one, and
/// those of tests.
struct AudioManagerFactory {
  /// A manager that becomes `module`'s delegate; `module` must outlive it.
  /// Its default session observer configures `session`
  /// (`AudioSession::shared()` when null).
  static std::shared_ptr<AudioManager> create(rtc::AudioDeviceModule& module,
                                              std::shared_ptr<AudioSession> session = nullptr);
  static AudioDevice device(const rtc::AudioDeviceInfo& info);
};

}  // namespace zentrel::audio

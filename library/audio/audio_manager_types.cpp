/*
 * Gives the audio enum values as dotted text, such as ".restart". The switches have no default
 * label, so a compiler can warn when a new value is left out; the return after each one serves
 * numbers outside the enum.
 */
#include <zentrel/audio_manager_types.h>

namespace zentrel {

std::string_view toString(MicrophoneMuteMode mode) {
  switch (mode) {
    case MicrophoneMuteMode::voiceProcessing: return ".voiceProcessing";
    case MicrophoneMuteMode::restart: return ".restart";
    case MicrophoneMuteMode::unknown: return ".unknown";
  }
  return ".unknown";
}

std::string_view toString(AudioDuckingLevel level) {
  switch (level) {
    case AudioDuckingLevel::default_: return ".default";
    case AudioDuckingLevel::min: return ".min";
    case AudioDuckingLevel::mid: return ".mid";
    case AudioDuckingLevel::max: return ".max";
  }
  // The same fallback that audioDuckingLevelFromModule() uses for a number it does not know.
  return ".default";
}

std::string_view toString(AudioDeviceModuleType type) {
  switch (type) {
    case AudioDeviceModuleType::audioEngine: return ".audioEngine";
    case AudioDeviceModuleType::platformDefault: return ".platformDefault";
  }
  return ".audioEngine";
}

std::string_view toString(SpeechActivityEvent event) {
  switch (event) {
    case SpeechActivityEvent::started: return ".started";
    case SpeechActivityEvent::ended: return ".ended";
  }
  return ".ended";
}

}  // namespace zentrel

#pragma once

#include <string_view>

namespace zentrel {

/// How the audio device module mutes the microphone.
enum class MicrophoneMuteMode : int { voiceProcessing = 0, restart = 1, unknown = 2 };

/// ".voiceProcessing", ".restart", ".unknown".
std::string_view toString(MicrophoneMuteMode mode);

/// How much other audio is lowered while voice processing runs. A keyword
/// takes the name of the default level, hence `default_`.
enum class AudioDuckingLevel : int { default_ = 0, min = 10, mid = 20, max = 30 };

/// ".default", ".min", ".mid", ".max".
std::string_view toString(AudioDuckingLevel level);

/// The kind of audio device module the engine factory creates.
enum class AudioDeviceModuleType : int { audioEngine = 0, platformDefault = 1 };

/// ".audioEngine", ".platformDefault".
std::string_view toString(AudioDeviceModuleType type);

/// Speech heard while the microphone is muted: it started or ended.
enum class SpeechActivityEvent : int { started = 0, ended = 1 };

/// ".started", ".ended".
std::string_view toString(SpeechActivityEvent event);

}  // namespace zentrel

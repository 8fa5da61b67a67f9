#pragma once

#include <zentrel/audio_manager_types.h>
#include <zentrel/errors.h>

#include <cstdint>
#include <optional>

namespace zentrel::audio {

// The audio device module speaks in integers: result codes, mode numbers,
// event numbers. These are the one translation to and from library values.

/// What an engine observer answers when the audio session could not be
/// configured; the module hands it back from the operation that enabled
/// the engine.
inline constexpr int audioSessionFailureCode = -4100;

/// None for 0; -4100 is `audioSession` "Failed to configure audio session";
/// any other code `audioEngine` "Audio engine returned error code: <code>".
std::optional<ZentrelError> errorFromModuleResult(int code);
/// Throws the error of a non-zero result code.
void checkModuleResult(int code);

/// 0 voiceProcessing, 1 restart, anything else unknown.
MicrophoneMuteMode microphoneMuteModeFromModule(int value);
/// The module's number for a mode; `unknown` throws
/// `ZentrelError(invalidState, "Unsupported mute mode specified")`.
int moduleValueOfMicrophoneMuteMode(MicrophoneMuteMode mode);
/// A level by its value; a value not in the list is `default_`.
AudioDuckingLevel audioDuckingLevelFromModule(int value);
/// 0 started, anything else ended.
SpeechActivityEvent speechActivityEventFromModule(int value);

/// One engine float sample (in the range of 16-bit integers) as a 16-bit
/// sample: clamped to [-32768, 32767], then truncated toward zero. NaN
/// gives 0.
std::int16_t int16SampleFromEngineFloat(float value) noexcept;

}  // namespace zentrel::audio

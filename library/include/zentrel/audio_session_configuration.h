#pragma once

#include <zentrel/value_or_absent.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zentrel {

/// Category names of the audio session.
namespace audio_session_category {
inline constexpr std::string_view soloAmbient = "SoloAmbient";
inline constexpr std::string_view playback = "Playback";
inline constexpr std::string_view playAndRecord = "PlayAndRecord";
}  // namespace audio_session_category

/// Mode names of the audio session.
namespace audio_session_mode {
inline constexpr std::string_view defaultMode = "Default";
inline constexpr std::string_view spokenAudio = "SpokenAudio";
inline constexpr std::string_view videoChat = "VideoChat";
inline constexpr std::string_view voiceChat = "VoiceChat";
}  // namespace audio_session_mode

/// Category option bits of the audio session.
namespace audio_session_category_options {
inline constexpr std::uint32_t mixWithOthers = 1;
inline constexpr std::uint32_t allowBluetooth = 4;
inline constexpr std::uint32_t allowBluetoothA2DP = 32;
inline constexpr std::uint32_t allowAirPlay = 64;
}  // namespace audio_session_category_options

/// How the process's audio session is set up: category, category option
/// bits and mode. An immutable value; equal when all three are.
class AudioSessionConfiguration {
 public:
  AudioSessionConfiguration(std::string category, std::uint32_t categoryOptions, std::string mode);

  /// Solo ambient, no options, default mode.
  static const AudioSessionConfiguration& soloAmbient();
  /// Playback, mix with others, spoken audio.
  static const AudioSessionConfiguration& playback();
  /// Play and record, options 101 (mix with others, Bluetooth, Bluetooth
  /// A2DP, AirPlay), video chat.
  static const AudioSessionConfiguration& playAndRecordSpeaker();
  /// As `playAndRecordSpeaker`, in voice chat mode.
  static const AudioSessionConfiguration& playAndRecordReceiver();

  const std::string& category() const noexcept { return category_; }
  std::uint32_t categoryOptions() const noexcept { return categoryOptions_; }
  const std::string& mode() const noexcept { return mode_; }

  /// "AudioSessionConfiguration(category: <category>, categoryOptions:
  /// <options in decimal>, mode: <mode>)".
  std::string description() const;

  /// A copy with the given fields replaced; absent ones are kept.
  AudioSessionConfiguration copyWith(ValueOrAbsent<std::string> category = {},
                                     ValueOrAbsent<std::uint32_t> categoryOptions = {},
                                     ValueOrAbsent<std::string> mode = {}) const;

  bool operator==(const AudioSessionConfiguration&) const = default;

 private:
  std::string category_;
  std::uint32_t categoryOptions_;
  std::string mode_;
};

}  // namespace zentrel

/// \cond
template <>
struct std::hash<zentrel::AudioSessionConfiguration> {
  std::size_t operator()(const zentrel::AudioSessionConfiguration& c) const noexcept {
    std::size_t h = std::hash<std::string>{}(c.category());
    h ^= std::hash<std::uint32_t>{}(c.categoryOptions()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(c.mode()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
/// \endcond

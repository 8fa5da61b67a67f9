/*
 * Describes an audio session by category, option bits and mode, and offers ready-made
 * combinations. Each preset is built on its first call and then shared by const reference for the
 * rest of the program, with the language guarding that first call against concurrent threads.
 * Variations come from copyWith(), which builds a new value and leaves the preset as it is.
 */
#include <zentrel/audio_session_configuration.h>

namespace zentrel {

namespace options = audio_session_category_options;

AudioSessionConfiguration::AudioSessionConfiguration(std::string category,
                                                     std::uint32_t categoryOptions, std::string mode)
    : category_(std::move(category)), categoryOptions_(categoryOptions), mode_(std::move(mode)) {}

const AudioSessionConfiguration& AudioSessionConfiguration::soloAmbient() {
  static const AudioSessionConfiguration configuration(
      std::string(audio_session_category::soloAmbient), 0, std::string(audio_session_mode::defaultMode));
  return configuration;
}

const AudioSessionConfiguration& AudioSessionConfiguration::playback() {
  static const AudioSessionConfiguration configuration(std::string(audio_session_category::playback),
                                                       options::mixWithOthers,
                                                       std::string(audio_session_mode::spokenAudio));
  return configuration;
}

namespace {
// Shared by the speaker and receiver presets, which differ only in their mode, videoChat against
// voiceChat. A change here alters both.
constexpr std::uint32_t playAndRecordOptions = options::mixWithOthers | options::allowBluetooth |
                                               options::allowBluetoothA2DP | options::allowAirPlay;
}  // namespace

const AudioSessionConfiguration& AudioSessionConfiguration::playAndRecordSpeaker() {
  static const AudioSessionConfiguration configuration(
      std::string(audio_session_category::playAndRecord), playAndRecordOptions,
      std::string(audio_session_mode::videoChat));
  return configuration;
}

const AudioSessionConfiguration& AudioSessionConfiguration::playAndRecordReceiver() {
  static const AudioSessionConfiguration configuration(
      std::string(audio_session_category::playAndRecord), playAndRecordOptions,
      std::string(audio_session_mode::voiceChat));
  return configuration;
}

std::string AudioSessionConfiguration::description() const {
  // The options appear as one decimal number, the combined bits, and not as names.
  return "AudioSessionConfiguration(category: " + category_ +
         ", categoryOptions: " + std::to_string(categoryOptions_) + ", mode: " + mode_ + ")";
}

AudioSessionConfiguration AudioSessionConfiguration::copyWith(
    ValueOrAbsent<std::string> category, ValueOrAbsent<std::uint32_t> categoryOptions,
    ValueOrAbsent<std::string> mode) const {
  // An absent argument keeps this object's value. Given options replace the old bits as a whole,
  // so adding one means passing the existing ones along with it.
  return AudioSessionConfiguration(category.valueOr(category_), categoryOptions.valueOr(categoryOptions_),
                                   mode.valueOr(mode_));
}

}  // namespace zentrel

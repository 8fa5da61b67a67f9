/*
 * Pins the conversions between the audio module's plain numbers and the library's types: result
 * codes to errors, integers to enumerations, engine floats to 16-bit samples, and track counts to
 * a track state. The tests walk tables of inputs and expected outputs and stream the input into
 * the failure message, so a broken row can be told apart. Numbers outside the known set are listed
 * next to the known ones, because the fallback is part of the contract. The tests share no state
 * and can run in any order.
 */
#include "audio/audio_module_codes.h"

#include <zentrel/audio_manager_state.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zentrel {
namespace {

TEST(AudioModuleCodesTest, ResultCodesBecomeErrors) {
  EXPECT_FALSE(audio::errorFromModuleResult(0));
  EXPECT_NO_THROW(audio::checkModuleResult(0));
  struct Case {
    int code;
    ZentrelErrorType type;
    const char* message;
  };
  // Of these codes only -4100 is a session error. Its neighbour -4101 falls through to the engine
  // error like 7 and -1, with the number kept in the message.
  const Case cases[] = {
      {-4100, ZentrelErrorType::audioSession, "Failed to configure audio session"},
      {7, ZentrelErrorType::audioEngine, "Audio engine returned error code: 7"},
      {-1, ZentrelErrorType::audioEngine, "Audio engine returned error code: -1"},
      {-4101, ZentrelErrorType::audioEngine, "Audio engine returned error code: -4101"},
  };
  for (const auto& c : cases) {
    try {
      audio::checkModuleResult(c.code);
      // Reached only when the call returns normally. Without it an accepted code would skip the
      // catch block and the row would pass unchecked.
      ADD_FAILURE() << c.code << " did not throw";
    } catch (const ZentrelError& error) {
      EXPECT_EQ(error.type(), c.type) << c.code;
      EXPECT_EQ(error.message(), c.message) << c.code;
    }
  }
}

TEST(AudioModuleCodesTest, ModuleNumbersMapToEnumerations) {
  // Both 2 and -1 read as unknown, so unknown has no single number to go back to; the reverse
  // conversion below throws for it.
  const std::pair<int, MicrophoneMuteMode> muteModes[] = {
      {0, MicrophoneMuteMode::voiceProcessing}, {1, MicrophoneMuteMode::restart},
      {2, MicrophoneMuteMode::unknown}, {-1, MicrophoneMuteMode::unknown}};
  for (const auto& [value, mode] : muteModes) {
    EXPECT_EQ(audio::microphoneMuteModeFromModule(value), mode) << value;
  }
  EXPECT_EQ(audio::moduleValueOfMicrophoneMuteMode(MicrophoneMuteMode::voiceProcessing), 0);
  EXPECT_EQ(audio::moduleValueOfMicrophoneMuteMode(MicrophoneMuteMode::restart), 1);
  try {
    audio::moduleValueOfMicrophoneMuteMode(MicrophoneMuteMode::unknown);
    ADD_FAILURE() << "unknown was accepted";
  } catch (const ZentrelError& error) {
    EXPECT_EQ(error.type(), ZentrelErrorType::invalidState);
    EXPECT_EQ(error.message(), "Unsupported mute mode specified");
  }

  // Levels match exactly and not by range: 15 lies between min and mid, yet gives default_.
  const std::pair<int, AudioDuckingLevel> levels[] = {
      {0, AudioDuckingLevel::default_}, {10, AudioDuckingLevel::min}, {20, AudioDuckingLevel::mid},
      {30, AudioDuckingLevel::max},     {15, AudioDuckingLevel::default_}, {-10, AudioDuckingLevel::default_}};
  for (const auto& [value, level] : levels) {
    EXPECT_EQ(audio::audioDuckingLevelFromModule(value), level) << value;
  }
  EXPECT_EQ(toString(AudioDuckingLevel::default_), ".default");

  const std::pair<int, SpeechActivityEvent> events[] = {
      {0, SpeechActivityEvent::started}, {1, SpeechActivityEvent::ended}, {2, SpeechActivityEvent::ended},
      {-1, SpeechActivityEvent::ended}};
  for (const auto& [value, event] : events) {
    EXPECT_EQ(audio::speechActivityEventFromModule(value), event) << value;
  }
}

TEST(AudioModuleCodesTest, EngineFloatsClampThenTruncateToInt16) {
  // The clamp has to come first, since converting an out-of-range float to an integer is undefined
  // in C++. Truncation goes towards zero, so -1.9 gives -1 and not -2. NaN compares false with
  // both limits, so a clamp alone does not settle it; the expected sample is 0.
  const std::pair<float, std::int16_t> cases[] = {
      {40000.0f, 32767},   {-40000.5f, -32768}, {1.9f, 1},          {-1.9f, -1},
      {32767.9f, 32767},   {-32768.9f, -32768}, {0.5f, 0},          {-0.5f, 0},
      {std::numeric_limits<float>::infinity(), 32767},              {-std::numeric_limits<float>::infinity(), -32768},
      {std::nanf(""), 0},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(audio::int16SampleFromEngineFloat(value), expected) << value;
  }
}

TEST(AudioModuleCodesTest, TrackStateFollowsTheCounts) {
  // What counts is whether a number is above zero, not its size: 1 local and 3 remote tracks give
  // localAndRemote.
  const std::tuple<int, int, AudioManagerTrackState> cases[] = {
      {0, 0, AudioManagerTrackState::none}, {2, 0, AudioManagerTrackState::localOnly},
      {0, 1, AudioManagerTrackState::remoteOnly}, {1, 3, AudioManagerTrackState::localAndRemote}};
  for (const auto& [local, remote, expected] : cases) {
    AudioManagerState state;
    state.localTracksCount = local;
    state.remoteTracksCount = remote;
    EXPECT_EQ(state.trackState(), expected) << local << " " << remote;
  }
}

}  // namespace
}  // namespace zentrel

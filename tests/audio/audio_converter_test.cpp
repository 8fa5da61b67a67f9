/*
 * Converts small buffers in memory and checks the samples, the output length, the reuse of the
 * output buffer and the refusals. A converter is made for one pair of formats with a capacity in
 * frames; `convert` then fills its single output buffer, which the tests read back per channel.
 * Samples are compared exactly, which works because the inputs are fractions that binary floating
 * point holds without rounding.
 */
#include <zentrel/audio_converter.h>

#include "audio/pcm_test_buffers.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zentrel {
namespace {

using test::channelSamples;
using test::makePcmBuffer;
using test::pcmFormat;
using F = AudioCommonFormat;

TEST(AudioConverterTest, ConvertsTypeChannelsAndLayout) {
  struct Case {
    const char* name;
    AudioFormat in, out;
    std::vector<std::vector<double>> input;     // in the input's units
    std::vector<std::vector<double>> expected;  // in the output's units
  };
  // Int16 maps to float by dividing by 32768, so 16384 gives 0.5. The other way 1.0 would give
  // 32768 and is clamped to 32767, and NaN becomes 0. Mono is copied to both channels, and stereo
  // to mono averages: (0.5 + 0.25) / 2 = 0.375. At half the rate four frames become two, with the
  // values of input frames 0 and 2.
  const Case cases[] = {
      {"int16 interleaved stereo to planar float", pcmFormat(F::pcmFormatInt16, 48000, 2, true),
       pcmFormat(F::pcmFormatFloat32, 48000, 2, false),
       {{16384, -32768, 0}, {-16384, 32767, 1}},
       {{0.5, -1.0, 0}, {-0.5, 32767.0 / 32768, 1.0 / 32768}}},
      {"float mono to int16 interleaved stereo", pcmFormat(F::pcmFormatFloat32, 48000, 1, true),
       pcmFormat(F::pcmFormatInt16, 48000, 2, true),
       {{0.5, -0.25, 1.0}},
       {{16384, -8192, 32767}, {16384, -8192, 32767}}},
      {"planar float stereo to mono float averages", pcmFormat(F::pcmFormatFloat32, 48000, 2, false),
       pcmFormat(F::pcmFormatFloat32, 48000, 1, true),
       {{0.5, 1.0, -0.5}, {0.25, -1.0, -0.5}},
       {{0.375, 0, -0.5}}},
      {"float out of range and NaN clamp into int16", pcmFormat(F::pcmFormatFloat32, 48000, 1, true),
       pcmFormat(F::pcmFormatInt16, 48000, 1, true),
       {{2.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}},
       {{32767, -32768, 0, 32767}}},
      {"float mono to int16 stereo at 24 kHz", pcmFormat(F::pcmFormatFloat32, 48000, 1, false),
       pcmFormat(F::pcmFormatInt16, 24000, 2, false),
       {{0, 0.25, 0.5, 0.25}},
       {{0, 16384}, {0, 16384}}},
  };
  for (const auto& c : cases) {
    const auto converter = AudioConverter::create(c.in, c.out, 64);
    // Creation reports an unsupported pair with null, which the next line would dereference.
    ASSERT_TRUE(converter) << c.name;
    converter->convert(*makePcmBuffer(c.in, c.input));
    const auto& output = *converter->outputBuffer();
    EXPECT_EQ(output.format(), c.out) << c.name;
    for (std::uint32_t ch = 0; ch < c.expected.size(); ++ch) {
      EXPECT_EQ(channelSamples(output, ch), c.expected[ch]) << c.name << " channel " << ch;
    }
  }
}

// Runs all 65536 values through both directions. A float has 24 significant bits, so v / 32768 is
// exact, and a different scale or rounding on the way back would show as a changed value.
TEST(AudioConverterTest, Int16SurvivesARoundTripThroughFloat) {
  const auto int16 = pcmFormat(F::pcmFormatInt16, 48000, 1, true);
  const auto float32 = pcmFormat(F::pcmFormatFloat32, 48000, 1, false);
  std::vector<double> all;
  for (int v = -32768; v <= 32767; ++v) all.push_back(v);
  // The capacity equals the number of values; a smaller one would cut the end off.
  const auto toFloat = AudioConverter::create(int16, float32, 65536);
  const auto toInt = AudioConverter::create(float32, int16, 65536);
  toFloat->convert(*makePcmBuffer(int16, {all}));
  toInt->convert(*toFloat->outputBuffer());
  EXPECT_EQ(channelSamples(*toInt->outputBuffer(), 0), all);
}

TEST(AudioConverterTest, OutputLengthFollowsTheRateAndStopsAtTheCapacity) {
  struct Case {
    double from, to;
    std::uint32_t inputFrames, capacity, expected;
  };
  // The length is frames × to / from, rounded down and then capped: 100 × 16000 / 48000 = 33.3
  // gives 33, and 1024 × 48000 / 22050 = 2229.1 gives 2229.
  const Case cases[] = {
      {44100, 48000, 441, 9600, 480},
      {48000, 44100, 480, 9600, 441},
      {48000, 16000, 100, 9600, 33},
      {22050, 48000, 1024, 9600, 2229},
      {16000, 48000, 4000, 9600, 9600},  // 12000 would be made
      {48000, 48000, 0, 9600, 0},
  };
  for (const auto& c : cases) {
    const auto in = pcmFormat(F::pcmFormatFloat32, c.from, 2, false);
    const auto converter = AudioConverter::create(in, pcmFormat(F::pcmFormatInt16, c.to, 2, true), c.capacity);
    converter->convert(*makePcmBuffer(in, {std::vector<double>(c.inputFrames, 0.5),
                                           std::vector<double>(c.inputFrames, -0.5)}));
    EXPECT_EQ(converter->outputBuffer()->frameLength(), c.expected) << c.from << " -> " << c.to;
    // With no output the unsigned `expected - 1` would wrap around to a huge index.
    if (c.expected > 0) {
      // The last frame of the second channel must still carry the constant -0.5, which is -16384
      // in int16, so the end of the output is filled with signal.
      EXPECT_EQ(test::sampleAt(*converter->outputBuffer(), c.expected - 1, 1), -16384);
    }
  }
}

TEST(AudioConverterTest, ReusesItsOutputBuffer) {
  const auto format = pcmFormat(F::pcmFormatInt16, 48000, 1, true);
  const auto converter = AudioConverter::create(format, format, 16);
  const auto* output = converter->outputBuffer().get();
  converter->convert(*makePcmBuffer(format, {{1, 2, 3}}));
  // One frame after three: the output must shrink to {7} and not keep the 2 and 3 of the earlier
  // call.
  converter->convert(*makePcmBuffer(format, {{7}}));
  EXPECT_EQ(converter->outputBuffer().get(), output);
  EXPECT_EQ(channelSamples(*output, 0), std::vector<double>{7});
}

TEST(AudioConverterTest, RefusesFormatsItCannotHandle) {
  AudioStreamBasicDescription bigEndian = pcmFormat(F::pcmFormatInt16, 48000, 1, true).streamDescription();
  // The added flag alone makes the format unsupported. It is tried at both ends, since input and
  // output are each checked.
  bigEndian.mFormatFlags |= kAudioFormatFlagIsBigEndian;
  const auto other = *AudioFormat::fromStreamDescription(bigEndian);
  const auto int16 = pcmFormat(F::pcmFormatInt16, 48000, 1, true);
  EXPECT_EQ(AudioConverter::create(other, int16, 10), nullptr);
  EXPECT_EQ(AudioConverter::create(int16, other, 10), nullptr);

  // Once a converter exists, a buffer in the wrong format throws instead of giving null. Here just
  // the rate differs, 44100 against 48000.
  const auto converter = AudioConverter::create(int16, int16, 10);
  try {
    converter->convert(*makePcmBuffer(pcmFormat(F::pcmFormatInt16, 44100, 1, true), {{1}}));
    ADD_FAILURE() << "a buffer in another format was converted";
  } catch (const ZentrelError& error) {
    EXPECT_EQ(error.type(), ZentrelErrorType::invalidParameter);
  }
}

}  // namespace
}  // namespace zentrel

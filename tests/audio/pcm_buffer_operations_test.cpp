/*
 * Checks the free functions that work on PCM buffers: copying a frame range, changing the sample
 * rate, converting 16-bit integers to float, and flattening to bytes. Buffers are built with
 * makePcmBuffer and read back sample by sample, often from tables that run the same values through
 * interleaved and planar layouts. The functions report trouble differently: copySegment throws a
 * ZentrelError, the two conversions log a line and return null, and toData gives no value.
 */
#include <zentrel/audio_pcm_buffer_operations.h>

#include "audio/pcm_test_buffers.h"
#include "common/test_support.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zentrel {
namespace {

using test::channelSamples;
using test::makePcmBuffer;
using test::pcmFormat;
using F = AudioCommonFormat;

TEST(PcmCopySegmentTest, CopiesTheFramesOfEveryBuffer) {
  struct Case {
    const char* name;
    bool interleaved;
    // The range is half-open: 1 to 3 takes frames 1 and 2, and to - from is the copy's length.
    std::int64_t from, to;
    std::vector<double> left, right;  // expected
  };
  const Case cases[] = {
      {"middle, interleaved", true, 1, 3, {2, 3}, {-2, -3}},
      {"middle, planar", false, 1, 3, {2, 3}, {-2, -3}},
      {"whole", false, 0, 4, {1, 2, 3, 4}, {-1, -2, -3, -4}},
      {"empty at 0", true, 0, 0, {}, {}},
      {"empty at the end", false, 4, 4, {}, {}},
  };
  for (const auto& c : cases) {
    // The right channel is the left one negated, so a copy that swapped or merged the channels
    // would show.
    const auto format = pcmFormat(F::pcmFormatInt16, 48000, 2, c.interleaved);
    // Spare capacity must not leak into the copy.
    const auto source = makePcmBuffer(format, {{1, 2, 3, 4}, {-1, -2, -3, -4}}, 5);
    const auto copy = copySegment(*source, c.from, c.to);
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(copy->format(), format) << c.name;
    EXPECT_EQ(copy->frameCapacity(), static_cast<std::uint32_t>(c.to - c.from)) << c.name;
    EXPECT_EQ(copy->frameLength(), static_cast<std::uint32_t>(c.to - c.from)) << c.name;
    EXPECT_EQ(channelSamples(*copy, 0), c.left) << c.name;
    EXPECT_EQ(channelSamples(*copy, 1), c.right) << c.name;
  }
}

TEST(PcmCopySegmentTest, WholeCopyIsIndependentOfTheSource) {
  const auto source = makePcmBuffer(pcmFormat(F::pcmFormatFloat32, 48000, 1, true), {{0.5, 0.25}}, 10);
  const auto copy = copySegment(*source);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->frameCapacity(), 2u);
  test::setSample(*source, 0, 0, -1);
  EXPECT_EQ(channelSamples(*copy, 0), (std::vector<double>{0.5, 0.25}));
}

TEST(PcmCopySegmentTest, RefusesRangesOutsideTheLength) {
  const auto source = makePcmBuffer(pcmFormat(F::pcmFormatInt16, 48000, 1, true), {{1, 2, 3}}, 5);
  // The source has 3 frames in a capacity of 8, so 0 to 4 stays inside the allocated storage and
  // still has to be refused: the length is the bound. The largest int64 checks that the range is
  // tested before it is narrowed to 32 bits.
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {-1, 2}, {2, 1}, {0, 4}, {0, std::numeric_limits<std::int64_t>::max()}};
  for (const auto& [from, to] : ranges) {
    try {
      copySegment(*source, from, to);
      ADD_FAILURE() << from << "..<" << to << " was accepted";
    } catch (const ZentrelError& error) {
      EXPECT_EQ(error.type(), ZentrelErrorType::invalidParameter);
    }
  }
}

TEST(PcmResampleTest, SameRateGivesTheBufferItself) {
  const auto source = makePcmBuffer(pcmFormat(F::pcmFormatInt16, 48000, 1, true), {{1, 2}});
  // This compares pointers: no copy is made, so the caller ends up sharing the source.
  EXPECT_EQ(resampleToSampleRate(source, 48000), source);
}

TEST(PcmResampleTest, InterpolatesLinearlyAndKeepsTheLayout) {
  struct Case {
    const char* name;
    F type;
    bool interleaved;
    double from, to;
    std::vector<double> input, expected;
  };
  // Output frame f reads input position f * from / to. Going up 2x, frame 5 is at 2.5, between 1
  // and 0.5, giving 0.75; frame 7 is at 3.5, past the last input, and holds 0.5. Going down 3:2,
  // frame 1 is at 1.5, between 0.3 and 0.6, giving 0.45.
  const Case cases[] = {
      // A ramp stays a ramp under linear interpolation; the last output
      // frames past the final input frame hold it.
      {"up 2x, float", F::pcmFormatFloat32, false, 24000, 48000, {0, 0.5, 1, 0.5},
       {0, 0.25, 0.5, 0.75, 1, 0.75, 0.5, 0.5}},
      {"down 2x, int16", F::pcmFormatInt16, true, 48000, 24000, {0, 100, 200, 300, 400, 500},
       {0, 200, 400}},
      {"down 3:2, float", F::pcmFormatFloat32, true, 48000, 32000, {0, 0.3, 0.6, 0.9, 0.6, 0.3},
       {0, 0.45, 0.9, 0.45}},
  };
  for (const auto& c : cases) {
    const auto format = pcmFormat(c.type, c.from, 2, c.interleaved);
    std::vector<double> negated;
    for (double v : c.input) negated.push_back(-v);
    const auto source = makePcmBuffer(format, {c.input, negated});
    const auto output = resampleToSampleRate(source, c.to);
    ASSERT_TRUE(output) << c.name;
    EXPECT_EQ(output->format().sampleRate(), c.to) << c.name;
    EXPECT_EQ(output->format().commonFormat(), c.type) << c.name;
    EXPECT_EQ(output->format().isInterleaved(), c.interleaved) << c.name;
    EXPECT_EQ(output->frameLength(), output->frameCapacity()) << c.name;
    ASSERT_EQ(output->frameLength(), c.expected.size()) << c.name;
    for (std::uint32_t f = 0; f < c.expected.size(); ++f) {
      EXPECT_NEAR(test::sampleAt(*output, f, 0), c.expected[f], 1e-6) << c.name << " frame " << f;
      EXPECT_NEAR(test::sampleAt(*output, f, 1), -c.expected[f], 1e-6) << c.name << " frame " << f;
    }
  }
}

TEST(PcmResampleTest, FrameCountIsTruncated) {
  const auto format = pcmFormat(F::pcmFormatFloat32, 44100, 1, true);
  // 441 * 48000 / 44100 is exactly 480, so truncation must not lose a frame to rounding error
  // here.
  EXPECT_EQ(resampleToSampleRate(makePcmBuffer(format, {std::vector<double>(441, 0.1)}), 48000)->frameLength(), 480u);
  // 100 * 48000 / 44100 = 108.84
  EXPECT_EQ(resampleToSampleRate(makePcmBuffer(format, {std::vector<double>(100, 0.1)}), 48000)->frameLength(), 108u);
}

TEST(PcmResampleTest, FailuresLogAndGiveNone) {
  AudioStreamBasicDescription packed24;
  packed24.mSampleRate = 48000;
  packed24.mFormatID = kAudioFormatLinearPCM;
  packed24.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  packed24.mBitsPerChannel = 24;
  packed24.mChannelsPerFrame = 1;
  packed24.mFramesPerPacket = 1;
  // One channel of 24 bits takes 3 bytes. The layout is valid linear PCM, so the buffer can be
  // created and the failure comes from the converter, not from the format.
  packed24.mBytesPerFrame = packed24.mBytesPerPacket = 3;
  const auto buffer24 = AudioPCMBuffer::create(*AudioFormat::fromStreamDescription(packed24), 4);
  buffer24->setFrameLength(4);

  // 10000 frames at 1 Hz resampled to 768000 Hz would need 7.68 billion frames, more than a 32-bit
  // frame count can hold (4,294,967,295).
  auto slow = makePcmBuffer(pcmFormat(F::pcmFormatInt16, 1, 1, true), {std::vector<double>(10000, 1)});

  struct Case {
    const char* name;
    std::shared_ptr<AudioPCMBuffer> buffer;
    double rate;
    const char* line;
  };
  const Case cases[] = {
      {"zero rate", slow, 0, "Failed to create target format."},
      {"NaN rate", slow, std::nan(""), "Failed to create target format."},
      {"24-bit samples", buffer24, 44100, "Failed to create audio converter."},
      {"output beyond 32 bits", slow, 768000, "Failed to create converted buffer."},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(resampleToSampleRate(c.buffer, c.rate), nullptr) << c.name;
    EXPECT_TRUE(log.contains(c.line)) << c.name;
  }
}

TEST(PcmConvertToCommonFormatTest, Int16BecomesPlanarFloatOver32767) {
  for (const bool interleaved : {true, false}) {
    const auto source = makePcmBuffer(pcmFormat(F::pcmFormatInt16, 16000, 2, interleaved),
                                      {{32767, -32768, 0, 1}, {-1, 16384, -32767, 2}}, 3);
    const auto output = convertToCommonFormat(source, F::pcmFormatFloat32);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->format(), pcmFormat(F::pcmFormatFloat32, 16000, 2, false));
    // Capacity carries over as well as length: 4 frames plus 3 spare give 7.
    EXPECT_EQ(output->frameCapacity(), 7u);
    EXPECT_EQ(output->frameLength(), 4u);
    // This is 1 / 32767 as a float. 32767 maps to about 1, and -32768 lands just below -1 (about
    // -1.00003) since it isn't clamped. The expected products are computed in float before
    // widening to double, because the comparison is exact.
    const float scale = 3.0518509e-05f;
    EXPECT_EQ(channelSamples(*output, 0),
              (std::vector<double>{32767.0f * scale, -32768.0f * scale, 0.0f, scale}));
    EXPECT_EQ(channelSamples(*output, 1),
              (std::vector<double>{-scale, 16384.0f * scale, -32767.0f * scale, 2.0f * scale}));
  }
}

TEST(PcmConvertToCommonFormatTest, SameFormatIsTheBufferItselfAndOthersAreRefused) {
  const auto float32 = makePcmBuffer(pcmFormat(F::pcmFormatFloat32, 48000, 1, true), {{0.5}});
  // Only the sample type counts: this buffer is interleaved, yet it comes back as it is instead of
  // being made planar.
  EXPECT_EQ(convertToCommonFormat(float32, F::pcmFormatFloat32), float32);

  const auto int16 = makePcmBuffer(pcmFormat(F::pcmFormatInt16, 48000, 1, true), {{5}});
  const std::pair<std::shared_ptr<AudioPCMBuffer>, F> refused[] = {
      {float32, F::pcmFormatInt16}, {int16, F::pcmFormatInt32}, {int16, F::pcmFormatFloat64}};
  for (const auto& [buffer, target] : refused) {
    test::LogCapture log;
    EXPECT_EQ(convertToCommonFormat(buffer, target), nullptr);
    EXPECT_TRUE(log.contains("Unsupported conversion: only Int16 to Float32 is supported"));
  }

  test::LogCapture log;
  // With zero capacity there is no sample storage, so this fails on the data and not on the pair
  // of formats, hence the different log line.
  const auto empty = AudioPCMBuffer::create(pcmFormat(F::pcmFormatInt16, 48000, 1, true), 0);
  EXPECT_EQ(convertToCommonFormat(empty, F::pcmFormatFloat32), nullptr);
  EXPECT_TRUE(log.contains("Source buffer doesn't contain Int16 data"));
}

template <class T>
std::vector<std::uint8_t> bytesOf(std::initializer_list<T> values) {
  // Copying the values with memcpy keeps the host's byte order, so the expected bytes aren't tied
  // to one endianness.
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.begin(), bytes.size());
  return bytes;
}

TEST(PcmToDataTest, InterleavesSamplesInNativeOrder) {
  struct Case {
    const char* name;
    F type;
    bool interleaved;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"int16 planar", F::pcmFormatInt16, false, bytesOf<std::int16_t>({1, -1, 2, -2, 3, -3})},
      {"int16 interleaved", F::pcmFormatInt16, true, bytesOf<std::int16_t>({1, -1, 2, -2, 3, -3})},
      {"int32 planar", F::pcmFormatInt32, false, bytesOf<std::int32_t>({1, -1, 2, -2, 3, -3})},
      {"float planar", F::pcmFormatFloat32, false, bytesOf<float>({1, -1, 2, -2, 3, -3})},
  };
  for (const auto& c : cases) {
    // Capacity beyond the length is not part of the data.
    const auto buffer = makePcmBuffer(pcmFormat(c.type, 48000, 2, c.interleaved), {{1, 2, 3}, {-1, -2, -3}}, 4);
    // Planar and interleaved input must give the same bytes: left and right alternate frame by
    // frame, and 3 frames of 16-bit stereo make 12 bytes.
    EXPECT_EQ(toData(*buffer), c.expected) << c.name;
  }
}

TEST(PcmToDataTest, OtherFormatsAndMissingStorageGiveNone) {
  EXPECT_FALSE(toData(*makePcmBuffer(pcmFormat(F::pcmFormatFloat64, 48000, 1, true), {{1}})));
  EXPECT_FALSE(toData(*AudioPCMBuffer::create(pcmFormat(F::pcmFormatInt16, 48000, 1, true), 0)));
  // Storage exists here but the length is 0, so the result is a value holding no bytes, unlike the
  // zero-capacity buffer above, which gives none.
  const auto empty = AudioPCMBuffer::create(pcmFormat(F::pcmFormatInt16, 48000, 1, true), 4);
  EXPECT_EQ(toData(*empty), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace zentrel

/*
 * Checks how BroadcastAudioCodec packs an audio sample buffer into metadata plus raw payload, and
 * how it rebuilds a PCM buffer from the two. Encoding passes the bytes and the stream description
 * through untouched; decoding lets the metadata fix the format and frame count, then fits the
 * payload to that size. Since the count is independent of the payload's size, decoding also caps
 * duration and total bytes. Failures are thrown as an Error with one code per direction.
 */
#include "broadcast/broadcast_audio_codec.h"

#include <zentrel/audio_pcm_buffer.h>
#include <zentrel/sample_buffer.h>

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace zentrel {
namespace {

using Error = BroadcastAudioCodec::Error;

// Interleaved stereo 16-bit: 4 bytes a frame.
AudioStreamBasicDescription stereoInt16(double rate = 48000) {
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  d.mBytesPerPacket = 4;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 4;
  d.mChannelsPerFrame = 2;
  d.mBitsPerChannel = 16;
  return d;
}

std::vector<std::uint8_t> bytes(std::size_t count) {
  std::vector<std::uint8_t> result(count);
  // Counts up from 1 so that the first bytes differ from the zeros of silence; the uint8_t wraps
  // to 0 after 255.
  std::iota(result.begin(), result.end(), std::uint8_t{1});
  return result;
}

template <class F>
void expectFailure(Error::Code code, F&& call, const char* name) {
  try {
    call();
    ADD_FAILURE() << name << " succeeded";
  } catch (const Error& error) {
    // Only the codec's own Error is caught; another exception type escapes and fails the test in
    // gtest.
    EXPECT_EQ(error.code(), code) << name;
  }
}

TEST(BroadcastAudioCodecTest, EncodesTheWholeDataBlockUnconverted) {
  auto d = stereoInt16();
  // A nonzero reserved field shows that the description is carried over whole, not rebuilt from
  // selected fields.
  d.mReserved = 3;
  const auto encoded = BroadcastAudioCodec().encode(SampleBuffer::audio(d, bytes(37), 9));
  EXPECT_EQ(encoded.metadata.sampleCount, 9);
  EXPECT_EQ(encoded.metadata.description, d);
  EXPECT_EQ(encoded.payload, bytes(37));  // all bytes, even past 9 frames
}

TEST(BroadcastAudioCodecTest, EncodingNeedsDescriptionDataAndA32BitCount) {
  const BroadcastAudioCodec codec;
  expectFailure(Error::Code::encodingFailed, [&] { codec.encode(SampleBuffer::audio(std::nullopt, bytes(4), 1)); },
                "no description");
  expectFailure(Error::Code::encodingFailed, [&] { codec.encode(SampleBuffer::audio(stereoInt16(), std::nullopt, 1)); },
                "no data");
  expectFailure(Error::Code::encodingFailed, [&] { codec.encode(SampleBuffer::video(nullptr)); }, "video sample");
  expectFailure(Error::Code::encodingFailed,
                [&] {
                  // Widening to 64 bits before adding 1 avoids int32 overflow and gives
                  // 2147483648, the first count that doesn't fit.
                  codec.encode(SampleBuffer::audio(stereoInt16(), bytes(4),
                                                   std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1));
                },
                "count over 32 bits");
}

TEST(BroadcastAudioCodecTest, DecodesIntoABufferOfTheCountAndFormat) {
  struct Case {
    const char* name;
    std::size_t payloadBytes;
    std::size_t copied;
  };
  const Case cases[] = {
      {"exact", 16, 16},
      {"more bytes than 4 frames hold: only what fits", 40, 16},
      {"fewer bytes: the rest stays silent", 3, 3},
  };
  for (const auto& c : cases) {
    const auto payload = bytes(c.payloadBytes);
    // Four frames of 4 bytes make 16, whatever the payload's size. With a payload of 3, those
    // bytes are copied and bytes 3 to 15 must be zero.
    const auto buffer = BroadcastAudioCodec().decode(payload, {4, stereoInt16()});
    ASSERT_NE(buffer, nullptr) << c.name;
    EXPECT_EQ(buffer->frameCapacity(), 4u) << c.name;
    EXPECT_EQ(buffer->frameLength(), 4u) << c.name;
    EXPECT_EQ(buffer->format().streamDescription(), stereoInt16()) << c.name;
    ASSERT_EQ(buffer->byteLength(), 16u) << c.name;
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(buffer->data(0)[i], i < c.copied ? payload[i] : 0) << c.name << " byte " << i;
    }
  }
}

TEST(BroadcastAudioCodecTest, RefusesPayloadsItCannotHoldSafely) {
  auto nonInterleaved = stereoInt16();
  nonInterleaved.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  nonInterleaved.mBytesPerFrame = nonInterleaved.mBytesPerPacket = 2;
  auto compressed = stereoInt16();
  compressed.mFormatID = 0x61616320;  // 'aac '
  auto noChannels = stereoInt16();
  noChannels.mChannelsPerFrame = 0;
  // 64 channels of 8 bytes give 512 bytes a frame, so 200,000 frames are 102,400,000 bytes, above
  // 64 MiB (67,108,864). At 768 kHz they last only about 0.26 seconds, which keeps the duration
  // limit out of this case.
  auto wideFrames = stereoInt16(768000);
  wideFrames.mChannelsPerFrame = 64;
  wideFrames.mBitsPerChannel = 64;
  wideFrames.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  wideFrames.mBytesPerFrame = wideFrames.mBytesPerPacket = 512;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    BroadcastAudioCodec::Metadata metadata;
  };
  // 480,001 frames is one past ten seconds but under 2 MB, so it is the duration limit that
  // refuses it. The largest int32 count times 4 bytes would not fit in 32 bits either.
  const Case cases[] = {
      {"empty payload, count 0", {}, {0, stereoInt16()}},
      {"empty payload, count 4", {}, {4, stereoInt16()}},
      {"not linear PCM", bytes(16), {4, compressed}},
      {"no channels", bytes(16), {4, noChannels}},
      {"negative count", bytes(16), {-1, stereoInt16()}},
      {"non-interleaved", bytes(16), {4, nonInterleaved}},
      {"count 0: no data storage", bytes(16), {0, stereoInt16()}},
      {"over 10 seconds", bytes(16), {480'001, stereoInt16(48000)}},
      {"over 64 MiB", bytes(16), {200'000, wideFrames}},
      {"largest count", bytes(16), {std::numeric_limits<std::int32_t>::max(), stereoInt16()}},
  };
  for (const auto& c : cases) {
    expectFailure(Error::Code::decodingFailed, [&] { BroadcastAudioCodec().decode(c.payload, c.metadata); }, c.name);
  }
  // Ten seconds exactly is still audio.
  EXPECT_EQ(BroadcastAudioCodec().decode(bytes(16), {480'000, stereoInt16(48000)})->frameLength(), 480'000u);
}

TEST(BroadcastAudioCodecTest, ErrorDescriptions) {
  EXPECT_STREQ(Error(Error::Code::encodingFailed).what(), "BroadcastAudioCodec.Error.encodingFailed");
  EXPECT_STREQ(Error(Error::Code::decodingFailed).what(), "BroadcastAudioCodec.Error.decodingFailed");
}

}  // namespace
}  // namespace zentrel

/*
 * Checks which stream descriptions AudioFormat accepts, whether formats made from a common format
 * report it back, and how AudioPCMBuffer lays out its memory. Each validity case starts from the
 * same valid description and changes it, so a wrong verdict points to that change. The buffer test
 * uses three separate channels to show where each one starts and how capacity differs from length.
 */
#include <zentrel/audio_pcm_buffer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zentrel {
namespace {

// The sizes must agree with each other: 2 channels of 32 bits make 8 bytes a frame, and with one
// frame per packet a packet has 8 bytes too.
AudioStreamBasicDescription stereoFloat() {
  AudioStreamBasicDescription d;
  d.mSampleRate = 48000;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  d.mBytesPerPacket = 8;
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = 8;
  d.mChannelsPerFrame = 2;
  d.mBitsPerChannel = 32;
  return d;
}

TEST(AudioFormatTest, AcceptsConsistentLinearPcmOnly) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(AudioStreamBasicDescription&);
    bool valid;
  };
  const Case cases[] = {
      {"stereo float", [](AudioStreamBasicDescription&) {}, true},
      {"24-bit samples in 32-bit containers",
       [](AudioStreamBasicDescription& d) {
         // Assigning drops both the float and the packed flag. The frame stays at 8 bytes, so each
         // 24-bit sample sits in 4 bytes, which is valid only while the format does not claim to
         // be packed.
         d.mFormatFlags = kAudioFormatFlagIsSignedInteger;
         d.mBitsPerChannel = 24;
       },
       true},
      {"non-interleaved, per-channel frame",
       [](AudioStreamBasicDescription& d) {
         // Without interleaving the byte counts describe a single channel: 4 bytes, not 8.
         d.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
         d.mBytesPerFrame = d.mBytesPerPacket = 4;
       },
       true},
      {"compressed", [](AudioStreamBasicDescription& d) { d.mFormatID = 0x61616320; }, false},
      {"zero rate", [](AudioStreamBasicDescription& d) { d.mSampleRate = 0; }, false},
      {"NaN rate", [](AudioStreamBasicDescription& d) { d.mSampleRate = std::nan(""); }, false},
      {"huge rate", [](AudioStreamBasicDescription& d) { d.mSampleRate = 1e12; }, false},
      {"no channels", [](AudioStreamBasicDescription& d) { d.mChannelsPerFrame = 0; }, false},
      {"too many channels",
       [](AudioStreamBasicDescription& d) {
         d.mChannelsPerFrame = 1000;
         // Kept consistent at 1000 channels of 4 bytes, so only the channel count can cause the
         // refusal.
         d.mBytesPerFrame = d.mBytesPerPacket = 4000;
       },
       false},
      {"frame smaller than samples", [](AudioStreamBasicDescription& d) { d.mBytesPerFrame = d.mBytesPerPacket = 4; }, false},
      {"packed but padded", [](AudioStreamBasicDescription& d) { d.mBytesPerFrame = d.mBytesPerPacket = 16; }, false},
      {"packet not one frame", [](AudioStreamBasicDescription& d) { d.mFramesPerPacket = 2; }, false},
      {"16-bit float", [](AudioStreamBasicDescription& d) { d.mBitsPerChannel = 16; }, false},
      {"odd bit count", [](AudioStreamBasicDescription& d) { d.mBitsPerChannel = 12; }, false},
  };
  for (const auto& c : cases) {
    auto description = stereoFloat();
    // A nonzero reserved field must not cause a refusal, and must come back as 0 from an accepted
    // format.
    description.mReserved = 5;
    c.change(description);
    const auto format = AudioFormat::fromStreamDescription(description);
    EXPECT_EQ(format.has_value(), c.valid) << c.name;
    if (format) EXPECT_EQ(format->streamDescription().mReserved, 0u) << c.name;
  }
}

TEST(AudioFormatTest, CommonFormatsRoundTrip) {
  for (const auto common : {AudioCommonFormat::pcmFormatFloat32, AudioCommonFormat::pcmFormatFloat64,
                            AudioCommonFormat::pcmFormatInt16, AudioCommonFormat::pcmFormatInt32}) {
    for (const bool interleaved : {true, false}) {
      const auto format = AudioFormat::make(common, 44100, 2, interleaved);
      ASSERT_TRUE(format);
      EXPECT_EQ(format->commonFormat(), common);
      EXPECT_EQ(format->isInterleaved(), interleaved);
      EXPECT_EQ(format->bufferCount(), interleaved ? 1u : 2u);
    }
  }
  EXPECT_FALSE(AudioFormat::make(AudioCommonFormat::otherFormat, 44100, 2, true));
  EXPECT_FALSE(AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 44100, 0, true));
}

TEST(AudioPCMBufferTest, LayoutFollowsTheFormat) {
  const auto planar = AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 48000, 3, false);
  auto buffer = AudioPCMBuffer::create(*planar, 10);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->bufferCount(), 3u);
  // Counted per channel: 10 frames of 2 bytes are 20 bytes, not 60 for all three.
  EXPECT_EQ(buffer->byteCapacity(), 20u);
  EXPECT_EQ(buffer->frameLength(), 0u);
  // The length may reach the capacity of 10 but not pass it.
  EXPECT_FALSE(buffer->setFrameLength(11));
  EXPECT_TRUE(buffer->setFrameLength(10));
  EXPECT_EQ(buffer->byteLength(), 20u);
  // The channels lie back to back in one block, here without padding between them.
  EXPECT_EQ(buffer->data(1), buffer->data(0) + 20);
  EXPECT_EQ(buffer->data(3), nullptr);
  for (std::uint32_t channel = 0; channel < 3; ++channel) {
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(buffer->data(channel)[i], 0);
  }

  // Zero capacity is no error: there is a buffer object, but its data pointer is null.
  auto empty = AudioPCMBuffer::create(*planar, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->data(0), nullptr);  // no data storage
}

}  // namespace
}  // namespace zentrel

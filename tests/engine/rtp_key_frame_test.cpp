#include "engine/rtp_key_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentrel {
namespace {

struct Case {
  const char* what;
  const char* codec;
  std::vector<std::uint8_t> payload;
  bool starts;
};

TEST(RtpKeyFrameTest, FindsTheFirstPacketOfAKeyframe) {
  const std::vector<Case> cases = {
      // VP8: descriptor, then the frame tag whose lowest bit is 0 on a keyframe.
      {"vp8 keyframe, plain descriptor", "VP8", {0x10, 0x9c, 0x01, 0x2a}, true},
      {"vp8 delta frame", "VP8", {0x10, 0x31, 0x01}, false},
      {"vp8 not the frame's first packet", "VP8", {0x00, 0x9c}, false},
      {"vp8 second partition", "VP8", {0x11, 0x9c}, false},
      {"vp8 keyframe, 15-bit picture id, tl0picidx, tid", "VP8", {0x90, 0xe0, 0x81, 0x23, 0x05, 0x40, 0x9c}, true},
      {"vp8 delta, 7-bit picture id", "VP8", {0x90, 0x80, 0x12, 0x31}, false},
      {"vp8 descriptor cut short", "VP8", {0x90, 0x80, 0x81}, false},
      {"vp8 no frame after the descriptor", "VP8", {0x10}, false},
      // VP9: B set and P clear; spatial layer 0 when layer indices are there.
      {"vp9 start of an intra picture", "VP9", {0x88, 0x00}, true},
      {"vp9 predicted picture", "VP9", {0xc8, 0x00}, false},
      {"vp9 not the picture's start", "VP9", {0x80, 0x00}, false},
      {"vp9 intra picture, spatial layer 0", "VP9", {0xa8, 0x81, 0x02, 0x00, 0x00}, true},
      {"vp9 intra picture, spatial layer 1", "VP9", {0xa8, 0x81, 0x02, 0x02, 0x00}, false},
      {"vp9 layer indices cut short", "VP9", {0xa8, 0x81, 0x02}, false},
      // H.264: an IDR slice or the SPS before it, alone, aggregated or fragmented.
      {"h264 IDR slice", "H264", {0x65, 0x88}, true},
      {"h264 SPS", "H264", {0x67, 0x42}, true},
      {"h264 non-IDR slice", "H264", {0x41, 0x9a}, false},
      {"h264 STAP-A with SPS and PPS", "H264", {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x02, 0x68, 0xce}, true},
      {"h264 STAP-A with slices only", "H264", {0x78, 0x00, 0x02, 0x41, 0x9a, 0x00, 0x01, 0x41}, false},
      {"h264 STAP-A whose size runs past the end", "H264", {0x78, 0x00, 0x09, 0x67, 0x42}, false},
      {"h264 STAP-A with an empty unit", "H264", {0x78, 0x00, 0x00, 0x00, 0x02, 0x67, 0x42}, false},
      {"h264 first fragment of an IDR slice", "H264", {0x7c, 0x85, 0x88}, true},
      {"h264 later fragment of an IDR slice", "H264", {0x7c, 0x05, 0x88}, false},
      {"h264 fragment header cut short", "H264", {0x7c}, false},
      // Nothing to read, and codecs without frames to wait for.
      {"empty vp8 payload", "VP8", {}, false},
      {"empty h264 payload", "H264", {}, false},
      {"opus", "OPUS", {0x78}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtc::startsKeyFrame(c.codec, c.payload.data(), c.payload.size()), c.starts) << c.what;
  }
  EXPECT_FALSE(rtc::startsKeyFrame("VP8", nullptr, 4));
}

}  // namespace
}  // namespace zentrel

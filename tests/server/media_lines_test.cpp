#include "server/media_lines.h"

#include <gtest/gtest.h>

namespace zentrel::server {
namespace {

// A publisher offer: a simulcast camera, a microphone, a removed track and
// a rejected line.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 audio1 video2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=mid:video0\r\n"
    "a=sendonly\r\n"
    "a=msid:stream-a camera-1\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
    "a=rid:q send\r\n"
    "a=rid:h send\r\n"
    "a=rid:f send\r\n"
    "a=simulcast:send q;h;f\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "a=bundle-only\r\n"
    "a=mid:audio1\r\n"
    "a=sendonly\r\n"
    "a=msid:stream-b mic-1\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 97\r\n"
    "a=mid:video2\r\n"
    "a=inactive\r\n"
    "a=msid:stream-c camera-0\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 98\r\n"
    "a=mid:video3\r\n"
    "a=rid:x recv\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:data\r\n";

TEST(MediaLinesTest, ReadsEachLinesMidTrackCodecRidsAndWhetherItSends) {
  auto lines = parseMediaLines(kOffer);
  ASSERT_EQ(lines.size(), 5u);
  const std::vector<std::string> rids = {"q", "h", "f"};
  EXPECT_EQ(lines[0], (MediaLine{"video", "video0", "stream-a", "camera-1", "VP8", rids, true}));
  // The first payload type names the codec, whatever order the rtpmaps come
  // in; port 0 with bundle-only still sends, on the bundle's transport.
  EXPECT_EQ(lines[1], (MediaLine{"audio", "audio1", "stream-b", "mic-1", "OPUS", {}, true}));
  EXPECT_EQ(lines[2], (MediaLine{"video", "video2", "stream-c", "camera-0", "VP8", {}, false}));
  // A rejected line sends nothing, and only sending rids count.
  EXPECT_EQ(lines[3], (MediaLine{"video", "video3", "", "", "", {}, false}));
  EXPECT_EQ(lines[4].kind, "application");
  EXPECT_EQ(lines[4].mid, "data");
}

TEST(MediaLinesTest, ToleratesPlainNewlinesAndGarbage) {
  EXPECT_TRUE(parseMediaLines("").empty());
  EXPECT_TRUE(parseMediaLines("a=mid:orphan\nnot sdp at all").empty());
  auto lines = parseMediaLines("m=audio 9 RTP/AVP 111\na=mid:0\na=recvonly\na=msid:only-stream\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (MediaLine{"audio", "0", "only-stream", "", "", {}, false}));
  EXPECT_EQ(parseMediaLines("m=\r\n").size(), 1u);
}

TEST(MediaLinesTest, MimeTypesFollowTheUsualCase) {
  EXPECT_EQ(mimeType("audio", "OPUS"), "audio/opus");
  EXPECT_EQ(mimeType("video", "vp8"), "video/VP8");
  EXPECT_EQ(mimeType("video", "H264"), "video/H264");
}

}  // namespace
}  // namespace zentrel::server

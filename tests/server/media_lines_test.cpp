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

// What the line's a=msid lines say about its track, whatever else the line
// holds: only a track named consistently counts.
TEST(MediaLinesTest, ReadsTheTrackOfEachLinesMsid) {
  struct Case {
    const char* attributes;
    std::string streamId;
    std::string trackId;
    bool conflict;
  };
  const Case cases[] = {
      {"a=msid:stream-a camera-1\r\n", "stream-a", "camera-1", false},
      {"a=msid:- mic-1\r\n", "-", "mic-1", false},
      // Spaces around the words are not part of them.
      {"a=msid:  stream-a   camera-1  \r\n", "stream-a", "camera-1", false},
      // A track in two streams: both lines name it.
      {"a=msid:s1 camera-1\r\na=msid:s2 camera-1\r\n", "s1", "camera-1", false},
      // A stream without a track names none.
      {"a=msid:stream-a\r\n", "stream-a", "", false},
      {"a=msid:\r\n", "", "", false},
      // The line-level msid of an "a=ssrc" names no track of the line.
      {"a=ssrc:1234 msid:user@host webrtctransceiver0\r\na=ssrc:1234 cname:user@host\r\n", "", "", false},
      // Lines that contradict each other name nothing.
      {"a=msid:s1 camera-1\r\na=msid:s1 camera-2\r\n", "s1", "", true},
      {"a=msid:s1\r\na=msid:s1 camera-2\r\n", "s1", "", true},
  };
  for (const auto& c : cases) {
    const std::string sdp = std::string("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n") + c.attributes +
                            "a=rtpmap:96 VP8/90000\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=msid:other mic-9\r\n";
    auto lines = parseMediaLines(sdp);
    ASSERT_EQ(lines.size(), 2u) << c.attributes;
    EXPECT_EQ(lines[0].streamId, c.streamId) << c.attributes;
    EXPECT_EQ(lines[0].trackId, c.trackId) << c.attributes;
    EXPECT_EQ(lines[0].msidConflict, c.conflict) << c.attributes;
    EXPECT_EQ(lines[0].codec, "VP8") << c.attributes;
    // Nothing spills into the next line.
    EXPECT_EQ(lines[1].trackId, "mic-9") << c.attributes;
    EXPECT_FALSE(lines[1].msidConflict) << c.attributes;
  }
}

TEST(MediaLinesTest, MimeTypesFollowTheUsualCase) {
  EXPECT_EQ(mimeType("audio", "OPUS"), "audio/opus");
  EXPECT_EQ(mimeType("video", "vp8"), "video/VP8");
  EXPECT_EQ(mimeType("video", "H264"), "video/H264");
}

}  // namespace
}  // namespace zentrel::server

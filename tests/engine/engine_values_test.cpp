#include "engine/engine_queue.h"

#include "common/test_support.h"
#include "engine/gst/gst_ice_servers.h"
#include "engine/gst/gst_sdp.h"
#include "engine/video_frame.h"
#include "support/task.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zentrel {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using test::runBlocking;

TEST(EngineQueueTest, RunsOnItsOwnThreadAndResumesTheCaller) {
  auto& queue = rtc::EngineQueue::shared();
  EXPECT_EQ(queue.label(), "ZentrelSDK.webRTC");
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_TRUE(queue.runSync([&] { return queue.isCurrent(); }));
  // Inline when already on the queue: no deadlock.
  EXPECT_EQ(queue.runSync([&] { return queue.runSync([] { return 7; }); }), 7);

  auto body = [&]() -> awaitable<std::pair<int, bool>> {
    auto before = co_await boost::asio::this_coro::executor;
    int value = co_await queue.run([&] { return queue.isCurrent() ? 42 : 0; });
    auto after = co_await boost::asio::this_coro::executor;
    co_return std::pair<int, bool>{value, before == after && !queue.isCurrent()};
  };
  auto [value, resumedOnCaller] = runBlocking(body());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(resumedOnCaller);

  auto failing = [&]() -> awaitable<void> {
    co_await queue.run([] { throw ZentrelError(ZentrelErrorType::webRTC, "boom"); });
  };
  EXPECT_THROW(runBlocking(failing()), ZentrelError);
  // The queue runs jobs in order: a drain sees every earlier job done.
  std::atomic<int> done{0};
  for (int i = 0; i < 100; ++i) queue.post([&] { done.fetch_add(1); });
  runBlocking(queue.drain());
  EXPECT_EQ(done.load(), 100);
}

// Ends the process while work on the pool still has two steps to run on the
// engine's queue, the first queued behind a busy job: a connection's
// teardown has that shape. Both steps must run before the process ends.
[[noreturn]] void exitWhileWorkStillNeedsTheEngine() {
  auto& queue = rtc::EngineQueue::shared();
  queue.post([] { std::this_thread::sleep_for(200ms); });
  auto teardown = [](rtc::EngineQueue& engine) -> awaitable<void> {
    co_await engine.run([] {});
    co_await sleepFor(100ms);  // the pool's own part between the two steps
    co_await engine.run([] { std::fputs("second step ran\n", stderr); });
  };
  spawnTask(teardown(queue));
  std::exit(0);
}

TEST(EngineQueueExitTest, WorkInFlightAtExitStillReachesTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWhileWorkStillNeedsTheEngine(), ::testing::ExitedWithCode(0), "second step ran");
}

TEST(GstIceServersTest, UrlsBecomeWebrtcbinUris) {
  using rtc::IceServer;
  struct Case {
    std::vector<IceServer> servers;
    rtc::gst::GstIceServers expected;
  };
  const std::vector<Case> cases = {
      {{IceServer{{"stun:stun.example.org:19302"}, std::nullopt, std::nullopt}},
       {"stun://stun.example.org:19302", {}, {}}},
      {{IceServer{{"stun:stun.example.org", "stun:second.example.org"}, std::nullopt, std::nullopt}},
       {"stun://stun.example.org:3478", {}, {"stun:second.example.org"}}},
      {{IceServer{{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org"}, "user", "p@ss:w/rd"}},
       {std::nullopt,
        {"turn://user:p%40ss%3Aw%2Frd@turn.example.org:3478?transport=udp",
         "turns://user:p%40ss%3Aw%2Frd@turn.example.org:5349"},
        {}}},
      // TURN without credentials, unknown schemes and empty hosts are skipped.
      {{IceServer{{"turn:turn.example.org"}, std::nullopt, std::nullopt}},
       {std::nullopt, {}, {"turn:turn.example.org"}}},
      {{IceServer{{"http://example.org", "stun:"}, std::nullopt, std::nullopt}},
       {std::nullopt, {}, {"http://example.org", "stun:"}}},
      {{IceServer{{"stun:[2001:db8::1]:3478"}, std::nullopt, std::nullopt}}, {"stun://[2001:db8::1]:3478", {}, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rtc::gst::toGstIceServers(c.servers), c.expected) << c.servers[0].urls[0];
  }
}

// Frames are turned upright on their way into the engine: a 3 x 2 plane
// whose pixels are numbered row by row, turned by each rotation.
// What webrtcbin 1.22 writes, out of order and with LF endings: its
// "a=ssrc ... msid:" names the transceiver, its msid-semantic (if any) is
// stale, and it offers transport-cc feedback without the extension.
TEST(GstSdpTest, FinishedDescriptionsNameEachSendingLinesTrackOnce) {
  const std::string made =
      "v=0\n"
      "o=- 1 0 IN IP4 0.0.0.0\n"
      "s=-\n"
      "t=0 0\n"
      "a=msid-semantic: WMS stale\n"
      "a=group:BUNDLE audio0 video1 video2 video3\n"
      // Audio: the ssrc lines come before the track's a=msid.
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
      "a=sendonly\n"
      "a=rtpmap:111 OPUS/48000/2\n"
      "a=rtcp-fb:111 transport-cc\n"
      "a=ssrc:1234 msid:user1@host webrtctransceiver0\n"
      "a=ssrc:1234 cname:user1@host\n"
      "a=msid:- mic-1\n"
      "a=mid:audio0\n"
      // Simulcast video with the extension: its feedback stays.
      "m=video 0 UDP/TLS/RTP/SAVPF 96\n"
      "a=bundle-only\n"
      "a=sendrecv\n"
      "a=rtcp-fb:96 nack pli\n"
      "a=rtcp-fb:96 transport-cc\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\n"
      "a=msid:camera cam-1\n"
      "a=rid:q send\n"
      "a=mid:video1\n"
      // A sending line without a track: nothing to name.
      "m=video 9 UDP/TLS/RTP/SAVPF 97\n"
      "a=sendonly\n"
      "a=rtcp-fb:97 ccm fir\n"
      "a=ssrc:5678 msid:user1@host webrtctransceiver2\n"
      "a=ssrc:5678 cname:user1@host\n"
      "a=mid:video2\n"
      // A line that stopped sending keeps no msid.
      "m=video 9 UDP/TLS/RTP/SAVPF 98\n"
      "a=inactive\n"
      "a=msid:camera cam-0\n"
      "a=ssrc:9 msid:user1@host webrtctransceiver3\n"
      "a=mid:video3\n";
  EXPECT_EQ(rtc::gst::finishLocalDescription(made),
            "v=0\r\n"
            "o=- 1 0 IN IP4 0.0.0.0\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE audio0 video1 video2 video3\r\n"
            "a=msid-semantic: WMS camera\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "a=sendonly\r\n"
            "a=rtpmap:111 OPUS/48000/2\r\n"
            "a=ssrc:1234 msid:- mic-1\r\n"
            "a=ssrc:1234 cname:user1@host\r\n"
            "a=msid:- mic-1\r\n"
            "a=mid:audio0\r\n"
            "m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"
            "a=bundle-only\r\n"
            "a=sendrecv\r\n"
            "a=rtcp-fb:96 nack pli\r\n"
            "a=rtcp-fb:96 transport-cc\r\n"
            "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
            "a=msid:camera cam-1\r\n"
            "a=rid:q send\r\n"
            "a=mid:video1\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 97\r\n"
            "a=sendonly\r\n"
            "a=rtcp-fb:97 ccm fir\r\n"
            "a=ssrc:5678 cname:user1@host\r\n"
            "a=mid:video2\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 98\r\n"
            "a=inactive\r\n"
            "a=mid:video3\r\n");
}

TEST(GstSdpTest, MsidSemanticFollowsTheNamedStreams) {
  struct Case {
    std::string media;
    std::string semantic;  // empty: none
  };
  const std::vector<Case> cases = {
      // Tracks in no stream.
      {"m=audio 9 RTP/AVP 111\r\na=msid:- a1\r\nm=video 9 RTP/AVP 96\r\na=msid:- v1\r\n",
       "a=msid-semantic: WMS *"},
      // Each stream once, in line order.
      {"m=audio 9 RTP/AVP 111\r\na=msid:s2 a1\r\nm=video 9 RTP/AVP 96\r\na=msid:s1 v1\r\n"
       "m=video 9 RTP/AVP 97\r\na=msid:s2 v2\r\n",
       "a=msid-semantic: WMS s2 s1"},
      // Nothing sends a track: no semantic, none left over.
      {"m=video 9 RTP/AVP 96\r\na=recvonly\r\na=msid:s1 v1\r\nm=application 9 UDP/DTLS/SCTP x\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string finished =
        rtc::gst::finishLocalDescription("v=0\r\na=msid-semantic:WMS old\r\n" + c.media);
    EXPECT_EQ(finished.find("old"), std::string::npos) << finished;
    if (c.semantic.empty()) {
      EXPECT_EQ(finished.find("msid-semantic"), std::string::npos) << finished;
    } else {
      EXPECT_EQ(finished.rfind("v=0\r\n" + c.semantic + "\r\nm=", 0), 0u) << finished;
    }
  }
  EXPECT_TRUE(rtc::gst::isMsidToken("PA_x|TR_y"));
  EXPECT_FALSE(rtc::gst::isMsidToken("two words"));
  EXPECT_FALSE(rtc::gst::isMsidToken(""));
}

TEST(VideoFrameTest, PlanesAreTurnedUprightByTheirRotation) {
  const std::uint8_t in[] = {1, 2, 3, 4, 5, 6};  // 1 2 3 / 4 5 6
  struct Case {
    VideoRotation rotation;
    int width;
    int height;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {VideoRotation::_0, 3, 2, {1, 2, 3, 4, 5, 6}},
      {VideoRotation::_90, 2, 3, {4, 1, 5, 2, 6, 3}},  // clockwise
      {VideoRotation::_180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {VideoRotation::_270, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rotation));
    std::vector<std::uint8_t> out(c.out.size(), 0);
    rtc::copyPlaneUpright(in, 3, 3, 2, out.data(), static_cast<std::size_t>(c.width), c.width, c.height, 1,
                          c.rotation);
    EXPECT_EQ(out, c.out);
  }
  // Four-byte pixels move whole, and row padding on either side is skipped.
  const std::uint8_t wide[] = {1, 1, 1, 1, 2, 2, 2, 2, 0xee, 3, 3, 3, 3, 4, 4, 4, 4, 0xee};  // 2 x 2, stride 9
  std::vector<std::uint8_t> turned(2 * 12, 0);
  rtc::copyPlaneUpright(wide, 9, 2, 2, turned.data(), 12, 2, 2, 4, VideoRotation::_90);
  const std::vector<std::uint8_t> expected = {3, 3, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, 4, 4, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0};
  EXPECT_EQ(turned, expected);
}

TEST(VideoFrameTest, I420BecomesBgra) {
  struct Case {
    const char* name;
    std::uint8_t y, u, v;
    std::uint8_t b, g, r;
  };
  // BT.601, limited range.
  const std::vector<Case> cases = {
      {"black", 16, 128, 128, 0, 0, 0},
      {"white", 235, 128, 128, 255, 255, 255},
      {"red", 81, 90, 240, 0, 0, 255},
      {"blue", 41, 240, 110, 255, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::I420Buffer i420(5, 3);  // odd sides: chroma rounds up
    std::fill(i420.dataY(), i420.dataY() + 15, c.y);
    std::fill(i420.dataU(), i420.dataU() + 6, c.u);
    std::fill(i420.dataV(), i420.dataV() + 6, c.v);
    auto bgra = i420.toPixelBuffer();
    ASSERT_TRUE(bgra);
    ASSERT_EQ(bgra->width(), 5);
    ASSERT_EQ(bgra->height(), 3);
    auto lock = bgra->lockForReading();
    const std::uint8_t* last = lock.baseAddress() + 2 * lock.bytesPerRow() + 4 * 4;
    EXPECT_NEAR(last[0], c.b, 3);
    EXPECT_NEAR(last[1], c.g, 3);
    EXPECT_NEAR(last[2], c.r, 3);
    EXPECT_EQ(last[3], 255);
  }
}

}  // namespace
}  // namespace zentrel

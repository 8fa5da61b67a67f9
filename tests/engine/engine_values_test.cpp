#include "engine/engine_queue.h"

#include "common/test_support.h"
#include "engine/gst/gst_ice_servers.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

namespace zentrel {
namespace {

using boost::asio::awaitable;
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

}  // namespace
}  // namespace zentrel

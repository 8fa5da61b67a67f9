#pragma once

// What the room benchmarks share besides the server itself: running a
// library coroutine from a benchmark's thread, and waiting on the server's
// test hooks.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_stats.h"
#include "server/server.h"
#include "support/executors.h"

namespace zentrel::bench {

/// Runs `body` on a strand of the library's pool and waits for its result;
/// throws when it takes over a minute.
template <class T>
T runBlocking(boost::asio::awaitable<T> body) {
  auto future = boost::asio::co_spawn(Executors::makeStrand(), std::move(body), boost::asio::use_future);
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    throw std::runtime_error("an engine step did not finish within a minute");
  }
  return future.get();
}

/// Milliseconds from `start` until the server has a keyframe of the track
/// `sid` that `identity` publishes in `room`; none past `limit`.
inline std::optional<double> untilKeyFrame(const server::Server& server, const std::string& room,
                                           const std::string& identity, const std::string& sid, Clock::time_point start,
                                           Clock::duration limit) {
  for (;;) {
    for (const auto& track : server.tracks(room, identity)) {
      if (track.info.sid() != sid) continue;
      for (const auto& stream : track.streams) {
        if (stream.keyFrames > 0) return millisSince(start);
      }
    }
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zentrel::bench

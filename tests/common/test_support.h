#pragma once

#include "support/executors.h"

#include <zentrel/logging.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zentrel::test {

/// Runs a coroutine on the shared pool and blocks the test thread until it
/// ends (rethrowing its failure). A generous limit turns a hang into a
/// failure instead of a stuck test run.
template <class T>
T runBlocking(boost::asio::awaitable<T> body,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto future = boost::asio::co_spawn(Executors::makeStrand(), std::move(body), boost::asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("runBlocking: the coroutine did not finish in time");
  }
  return future.get();
}

/// Records every log line written while it exists (the test executables
/// install a forwarding back-end at start-up). Lines are written at level
/// trace and above while a capture is active; a line's metadata follows its
/// message as " key=value".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
};

/// Lines recorded from any thread (delegate calls, callbacks), read by the
/// test in the order they were added.
class Lines {
 public:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t size() const { return get().size(); }
  std::size_t count(const std::string& line) const {
    auto all = get();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  bool has(const std::string& line) const { return count(line) > 0; }
  /// The lines starting with `prefix`, without it.
  std::vector<std::string> from(const std::string& prefix) const {
    std::vector<std::string> found;
    for (auto& line : get()) {
      if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// Polls `condition` until it holds or `limit` passes; returns the last
/// value. For states that have no event to await.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace zentrel::test

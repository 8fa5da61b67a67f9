/*
 * Turns the engine's callback-style completions into blocking calls, so a test can write an
 * offer/answer exchange as straight-line code. The waiters give up after 20 seconds and rethrow an
 * engine error in the calling thread. They must not be called on the thread that delivers the
 * completion, which would then wait for itself.
 */
#pragma once

#include "engine/peer_connection.h"

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace zentrel::test {

/// Blocking forms of the engine's completions, for tests on their own thread.
inline SessionDescription await(std::function<void(rtc::PeerConnection::DescriptionCompletion)> start) {
  // Shared because std::function needs a copyable callable and a promise can only be moved. It
  // also keeps the promise alive for a completion that arrives after the timeout.
  auto promise = std::make_shared<std::promise<SessionDescription>>();
  auto future = promise->get_future();
  start([promise](std::optional<SessionDescription> description, std::exception_ptr error) {
    // An error wins over a description, and having neither is reported as a failure too.
    if (error) {
      promise->set_exception(error);
    } else if (description) {
      promise->set_value(*description);
    } else {
      promise->set_exception(std::make_exception_ptr(std::runtime_error("no description and no error")));
    }
  });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("engine completion timed out");
  }
  return future.get();
}

inline void awaitDone(std::function<void(rtc::PeerConnection::Completion)> start) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  start([promise](std::exception_ptr error) {
    if (error) {
      promise->set_exception(error);
    } else {
      promise->set_value();
    }
  });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("engine completion timed out");
  }
  future.get();
}

/// One offer/answer exchange, `offerer` first.
inline void negotiate(rtc::PeerConnection& offerer, rtc::PeerConnection& answerer) {
  auto offer = await([&](auto done) { offerer.offerForConstraints({}, done); });
  awaitDone([&](auto done) { offerer.setLocalDescription(offer, done); });
  // The answerer needs the offer in place before it can create an answer.
  awaitDone([&](auto done) { answerer.setRemoteDescription(offer, done); });
  auto answer = await([&](auto done) { answerer.answerForConstraints({}, done); });
  awaitDone([&](auto done) { answerer.setLocalDescription(answer, done); });
  awaitDone([&](auto done) { offerer.setRemoteDescription(answer, done); });
}

/// Threads of this process right now.
inline int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      // Skips the "." and ".." entries; the rest are one per thread. The result is 0 if the
      // directory cannot be opened.
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

}  // namespace zentrel::test

#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <future>
#include <memory>
#include <type_traits>

#include "support/task.h"

namespace zentrel {

// Runs `body` on a task of its own and blocks the calling thread until it ends.
/// Never call it on a pool thread: the body needs one to run.
template <class T>
T blockOn(boost::asio::awaitable<T> body) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto run = [](boost::asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> done) -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(inner);
        done->set_value();
      } else {
        T value = co_await std::move(inner);
        done->set_value(std::move(value));
      }
    } catch (...) {
      done->set_exception(normalizeCancellation(std::current_exception()));
    }
  };
  spawnTask(run(std::move(body), promise));
  return future.get();
}

}  // namespace zentrel

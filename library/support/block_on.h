#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <future>
#include <memory>
#include <type_traits>

#include "support/executors.h"
#include "support/task.h"

#include <zentrel/errors.h>

namespace zentrel {

/// The error a blocking call gives on one of the library's own threads.
inline constexpr const char* blockingOnLibraryThreadMessage =
    "A blocking call cannot run on one of the library's threads (in a delegate call or a completion); "
    "use its callback form";

/// Runs `body` on a task of its own and blocks the calling thread until it
/// ends. On one of the library's own threads it throws `invalidState`
/// instead: the body needs those threads to run, and a few such calls at
/// once would hold every one of them.
template <class T>
T blockOn(boost::asio::awaitable<T> body) {
  if (Executors::isLibraryThread()) {
    throw ZentrelError(ZentrelErrorType::invalidState, blockingOnLibraryThreadMessage);
  }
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

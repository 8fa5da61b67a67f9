#pragma once

#include "support/task.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>

namespace zentrel {

/// Runs submitted blocks strictly one after another, in submission order,
/// each after the previous one has finished (also when a block suspends).
///
/// Cancelling a caller of `run` cancels its block's task; a block whose task
/// is cancelled before it starts is skipped, but never starts before the
/// previous block has finished.
template <class T = void>
class SerialRunnerActor {
 public:
  using Block = std::function<boost::asio::awaitable<T>()>;

  /// Submits `block` at the call (so blocks run in the order of the calls)
  /// and returns the awaitable of its result.
  boost::asio::awaitable<T> run(Block block) {
    Task<T> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task = spawnTask(step(previous_, std::move(block)));
      previous_ = task;
    }
    return result(std::move(task));
  }

 private:
  static boost::asio::awaitable<T> result(Task<T> task) {
    try {
      co_return co_await task.value();
    } catch (const ZentrelError& error) {
      // Our own wait was cancelled: pass the cancellation on to the block.
      if (error.type() == ZentrelErrorType::cancelled && !task.isFinished()) task.cancel();
      throw;
    }
  }

  static boost::asio::awaitable<T> step(TaskHandle previous, Block block) {
    // Waiting for the previous block must not be cut short by our own
    // cancellation, or a cancelled block would let the next one overtake
    // it: wait in a child coroutine that is not connected to our signal.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto executor = co_await boost::asio::this_coro::executor;
    auto waitPrevious = previous.wait();
    co_await boost::asio::co_spawn(
        executor, std::move(waitPrevious),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    co_await checkCancellation();
    co_await boost::asio::this_coro::throw_if_cancelled(true);
    co_return co_await block();
  }

  std::mutex mutex_;
  TaskHandle previous_;
};

}  // namespace zentrel

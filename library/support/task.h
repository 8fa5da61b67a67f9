#pragma once

#include "support/async_completer.h"
#include "support/executors.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

namespace zentrel {

namespace detail {

// What every task shares: its serial executor, its cancellation signal (only
// touched on that executor) and the completer resumed when the body ends.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(Executor executor);
  virtual ~TaskCore() = default;

  const Executor& executor() const { return executor_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }
  void cancel();
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool isFinished() const { return finished_.isCompleted(); }
  boost::asio::awaitable<void> waitFinished();
  void markFinished(std::exception_ptr error);
  std::exception_ptr error() const { return error_; }

 private:
  Executor executor_;
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> cancelled_{false};
  std::exception_ptr error_;  // written once, before finished_ resumes
  AsyncCompleter<Void> finished_;
};

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> value;
};

}  // namespace detail

/// A handle on a running task of any result type: cancel it or wait for it
/// to end. Copies refer to the same task; dropping every handle does not
/// cancel it.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  explicit operator bool() const { return core_ != nullptr; }

  /// Requests cancellation: the task's current and later library waits fail
  /// with `cancelled`. Safe from any thread; returns at once.
  void cancel() const {
    if (core_) core_->cancel();
  }
  bool isCancelled() const { return core_ && core_->isCancelled(); }
  bool isFinished() const { return !core_ || core_->isFinished(); }

  /// Waits until the task has ended, whatever its outcome. Throws only when
  /// the waiting task is itself cancelled.
  boost::asio::awaitable<void> wait() const;

 protected:
  std::shared_ptr<detail::TaskCore> core_;
};

/// A task with a result: `co_await task.value()` returns it or rethrows the
/// task's failure.
template <class T = void>
class Task : public TaskHandle {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state)
      : TaskHandle(state), state_(std::move(state)) {}

  boost::asio::awaitable<T> value() const {
    co_await state_->waitFinished();
    if (auto error = state_->error()) std::rethrow_exception(error);
    co_return *state_->value;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <>
class Task<void> : public TaskHandle {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskCore> core) : TaskHandle(std::move(core)) {}

  boost::asio::awaitable<void> value() const;
};

/// Starts `body` as a task on `executor`, which must be serial (a strand);
/// the body starts later, never inline from this call.
template <class T>
Task<T> spawnTaskOn(Executor executor, boost::asio::awaitable<T> body) {
  // Posting the start (instead of letting co_spawn dispatch it) keeps the
  // body from ever running inline, e.g. under a lock its caller holds.
  if constexpr (std::is_void_v<T>) {
    auto core = std::make_shared<detail::TaskCore>(std::move(executor));
    auto start = [core, body = std::move(body)]() mutable {
      auto done = [core](std::exception_ptr error) { core->markFinished(error); };
      boost::asio::co_spawn(core->executor(), std::move(body),
                            boost::asio::bind_cancellation_slot(core->slot(), std::move(done)));
    };
    boost::asio::post(core->executor(), std::move(start));
    return Task<void>(core);
  } else {
    auto state = std::make_shared<detail::TaskState<T>>(std::move(executor));
    auto start = [state, body = std::move(body)]() mutable {
      auto done = [state](std::exception_ptr error, T value) {
        if (!error) state->value.emplace(std::move(value));
        state->markFinished(error);
      };
      boost::asio::co_spawn(state->executor(), std::move(body),
                            boost::asio::bind_cancellation_slot(state->slot(), std::move(done)));
    };
    boost::asio::post(state->executor(), std::move(start));
    return Task<T>(state);
  }
}

/// Starts `body` as a task on a strand of its own over the shared pool.
template <class T>
Task<T> spawnTask(boost::asio::awaitable<T> body) {
  return spawnTaskOn(Executors::makeStrand(), std::move(body));
}

/// Whether cancellation was requested, from the state read with
/// `co_await boost::asio::this_coro::cancellation_state` (reading it never
/// throws, unlike awaiting anything else once cancelled).
inline bool cancellationRequested(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

/// Throws when the current task has been asked to cancel. Reads the flag;
/// does not wait for anything.
boost::asio::awaitable<void> checkCancellation();

/// Asio reports an operation awaited after cancellation as
/// `operation_aborted`; the library reports cancellation as
/// `ZentrelError(cancelled)`. Returns the error with that one translation.
std::exception_ptr normalizeCancellation(std::exception_ptr error);

/// Sleeps on the current executor; throws `ZentrelError(cancelled)` when the
/// task is cancelled meanwhile.
boost::asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration);

}  // namespace zentrel

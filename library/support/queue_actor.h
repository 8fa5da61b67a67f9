#pragma once

#include "support/async_completer.h"
#include "support/mailbox.h"
#include "support/task.h"

#include <zentrel/logging.h>

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace zentrel {

/// A queue that holds values back while suspended and hands them, one at a
/// time, to an awaitable handler while resumed. It starts suspended.
///
/// One worker coroutine drains a mailbox, so `onProcess` calls never overlap
/// and values are processed in arrival order: a value that arrives while
/// `resume` is still handing over the queued ones goes behind them. The
/// mailbox is not bounded: values come from the library's own code.
template <class T>
class QueueActor : public std::enable_shared_from_this<QueueActor<T>> {
 public:
  enum class State { resumed, suspended };
  enum class Outcome { processed, queued, dropped };
  using OnProcess = std::function<boost::asio::awaitable<void>(T)>;

  /// `onProcess` runs on `executor` (by default a strand of its own): an
  /// actor passes its own queue so the handler may touch its fields.
  static std::shared_ptr<QueueActor> create(OnProcess onProcess, std::optional<Executor> executor = std::nullopt) {
    return std::shared_ptr<QueueActor>(
        new QueueActor(std::move(onProcess), executor ? std::move(*executor) : Executors::makeStrand()));
  }

  ~QueueActor() {
    worker_.cancel();
    // Nobody will handle these any more: release their waiters.
    work_->clear([](const Item& item) {
      item.done->reset();
      return true;
    });
    work_->close();
  }

  /// Processes `value` now when resumed (or when `processWhenSuspended` is
  /// set), awaiting its handling (and rethrowing its failure); otherwise
  /// queues it when `enqueueIfSuspended` is set, or drops it.
  boost::asio::awaitable<Outcome> process(T value, bool processWhenSuspended = false,
                                          bool enqueueIfSuspended = true) {
    std::shared_ptr<AsyncCompleter<Void>> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::resumed || processWhenSuspended) {
        done = pushLocked(std::move(value));
      } else {
        if (!enqueueIfSuspended) co_return Outcome::dropped;
        queue_.push_back(std::move(value));
        co_return Outcome::queued;
      }
    }
    co_await done->wait();
    co_return Outcome::processed;
  }

  /// Resumes and awaits the handling of every value queued at this moment.
  boost::asio::awaitable<void> resume() {
    std::shared_ptr<AsyncCompleter<Void>> last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = State::resumed;
      while (!queue_.empty()) {
        last = pushLocked(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (last) co_await last->wait();
  }

  void suspend() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::suspended;
  }

  /// Empties the queue and suspends.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) ZT_LOG_OBJ(LogLevel::warning, "QueueActor", "Clearing queue which is not empty");
    queue_.clear();
    state_ = State::suspended;
  }

  State state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  /// How many values are handed over and wait for the handler (the one
  /// being handled not included).
  std::size_t pendingCount() const { return work_->size(); }

 private:
  struct Item {
    T value;
    std::shared_ptr<AsyncCompleter<Void>> done;
  };

  QueueActor(OnProcess onProcess, Executor executor)
      : onProcess_(std::move(onProcess)),
        executor_(std::move(executor)),
        work_(std::make_shared<Mailbox<Item>>(std::numeric_limits<std::size_t>::max() / 2)) {}

  // Called under `mutex_`, so that the hand-over in `resume` and a new
  // arrival cannot interleave.
  std::shared_ptr<AsyncCompleter<Void>> pushLocked(T value) {
    auto done = std::make_shared<AsyncCompleter<Void>>("QueueActor", std::nullopt);
    if (!working_) {
      working_ = true;
      worker_ = spawnTaskOn(executor_, drain(work_, onProcess_));
    }
    if (!work_->trySend(Item{std::move(value), done})) done->reset();
    return done;
  }

  // Holds neither the actor nor its owner: the actor may go away while a
  // value is handled.
  static boost::asio::awaitable<void> drain(std::shared_ptr<Mailbox<Item>> work, OnProcess onProcess) {
    for (;;) {
      std::optional<Item> item = co_await work->receive();
      if (!item) co_return;
      std::exception_ptr failure;
      try {
        co_await onProcess(std::move(item->value));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        item->done->resumeThrowing(failure);
      } else {
        item->done->resume(Void{});
      }
    }
  }

  const OnProcess onProcess_;
  const Executor executor_;
  mutable std::mutex mutex_;
  State state_ = State::suspended;
  std::deque<T> queue_;
  const std::shared_ptr<Mailbox<Item>> work_;
  bool working_ = false;
  TaskHandle worker_;
};

}  // namespace zentrel

#pragma once

#include "support/async_completer.h"
#include "support/task.h"

#include <zentrel/logging.h>

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zentrel {

/// A queue that holds values back while suspended and hands them, one at a
/// time, to an awaitable handler while resumed. It starts suspended.
///
/// One worker coroutine drains a FIFO, so `onProcess` calls never overlap
/// and values are processed in arrival order: a value that arrives while
/// `resume` is still handing over the queued ones goes behind them.
template <class T>
class QueueActor : public std::enable_shared_from_this<QueueActor<T>> {
 public:
  enum class State { resumed, suspended };
  enum class Outcome { processed, queued, dropped };
  using OnProcess = std::function<boost::asio::awaitable<void>(T)>;

  static std::shared_ptr<QueueActor> create(OnProcess onProcess) {
    return std::shared_ptr<QueueActor>(new QueueActor(std::move(onProcess)));
  }

  ~QueueActor() {
    worker_.cancel();
    // Nobody will handle these any more: release their waiters.
    for (Item& item : work_) item.done->reset();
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
  std::size_t pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return work_.size();
  }

 private:
  struct Item {
    T value;
    std::shared_ptr<AsyncCompleter<Void>> done;
  };

  explicit QueueActor(OnProcess onProcess) : onProcess_(std::move(onProcess)) {}

  std::shared_ptr<AsyncCompleter<Void>> pushLocked(T value) {
    auto done = std::make_shared<AsyncCompleter<Void>>("QueueActor", std::nullopt);
    work_.push_back(Item{std::move(value), done});
    if (!working_) {
      working_ = true;
      worker_ = spawnTask(drain(this->weak_from_this()));
    }
    return done;
  }

  static boost::asio::awaitable<void> drain(std::weak_ptr<QueueActor> weak) {
    for (;;) {
      auto self = weak.lock();
      if (!self) co_return;
      std::optional<Item> item;
      OnProcess onProcess;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->work_.empty()) {
          self->working_ = false;
          co_return;
        }
        item.emplace(std::move(self->work_.front()));
        self->work_.pop_front();
        onProcess = self->onProcess_;
      }
      self.reset();  // the actor may go away while a value is handled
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
  mutable std::mutex mutex_;
  State state_ = State::suspended;
  std::deque<T> queue_;
  std::deque<Item> work_;
  bool working_ = false;
  TaskHandle worker_;
};

}  // namespace zentrel

#pragma once

#include "support/executors.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace zentrel {

/// An unbounded stream of values with one reader: writers never wait, the
/// reader awaits the next value. After `finish` the reader still gets every
/// value written before it, then an empty result.
template <class T>
class EventStream {
 public:
  /// False when the stream has finished; `value` is left as it was then.
  bool push(T&& value) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_) return false;
    if (waiter_) {
      Waiter waiter = std::move(*waiter_);
      waiter_.reset();
      lock.unlock();
      deliver(std::move(waiter), std::optional<T>(std::move(value)));
      return true;
    }
    items_.push_back(std::move(value));
    return true;
  }

  void finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_ = true;
    if (!waiter_) return;
    Waiter waiter = std::move(*waiter_);
    waiter_.reset();
    lock.unlock();
    deliver(std::move(waiter), std::nullopt);
  }

  /// The next value; empty once the stream has finished and is drained.
  /// The reader resumes on its own executor.
  boost::asio::awaitable<std::optional<T>> next() {
    auto initiate = [this](auto handler) {
      Waiter waiter{boost::asio::get_associated_executor(handler, Executors::shared()), Handler(std::move(handler))};
      std::unique_lock<std::mutex> lock(mutex_);
      if (!items_.empty()) {
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        lock.unlock();
        deliver(std::move(waiter), std::move(value));
      } else if (finished_) {
        lock.unlock();
        deliver(std::move(waiter), std::nullopt);
      } else {
        waiter_.emplace(std::move(waiter));
      }
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
        initiate, boost::asio::use_awaitable);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;
  struct Waiter {
    Executor executor;
    Handler handler;
  };

  static void deliver(Waiter waiter, std::optional<T> value) {
    boost::asio::post(waiter.executor, [handler = std::move(waiter.handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  std::mutex mutex_;
  std::deque<T> items_;
  bool finished_ = false;
  std::optional<Waiter> waiter_;
};

}  // namespace zentrel

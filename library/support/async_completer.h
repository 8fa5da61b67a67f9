#pragma once

#include "support/executors.h"
#include "support/utils.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zentrel {

/// The value type of completers and tasks that carry no value.
struct Void {
  bool operator==(const Void&) const = default;
};

/// A one-shot result that any number of tasks can wait for, each with a
/// time-out.
///
/// The first `resume` answers every current wait and every later one until
/// `reset`. A wait that is not answered in time fails with `timedOut`; a wait
/// whose task is cancelled fails with `cancelled`; `reset` and destruction
/// fail every current wait with `cancelled`. Waiters are resumed on their own
/// executor, never inline from `resume`. Time-outs run on the completer's own
/// serial queue "ZentrelSDK.AsyncCompleter".
template <class T>
class AsyncCompleter {
 public:
  /// `defaultTimeout` in seconds; none means waits without a time-out of
  /// their own wait until resumed, reset or cancelled.
  AsyncCompleter(std::string label, std::optional<double> defaultTimeout)
      : core_(std::make_shared<Core>(std::move(label), defaultTimeout)) {}

  ~AsyncCompleter() { core_->reset(); }

  AsyncCompleter(const AsyncCompleter&) = delete;
  AsyncCompleter& operator=(const AsyncCompleter&) = delete;

  const std::string& label() const { return core_->label; }

  /// Returns the stored value, or waits for the first resume. Throws the
  /// stored error, `ZentrelError(timedOut)` or `ZentrelError(cancelled)`.
  boost::asio::awaitable<T> wait(std::optional<double> timeoutSeconds = std::nullopt) {
    std::shared_ptr<Core> core = core_;
    auto initiate = [core, timeoutSeconds](auto handler) {
      core->beginWait(std::move(handler), timeoutSeconds);
    };
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
          initiate, boost::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // Awaited after the task was cancelled: Asio refuses to start the wait.
      if (e.code() != boost::asio::error::operation_aborted) throw;
      failure = std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled));
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }

  void resume(T value) { core_->complete(Result(std::in_place_index<0>, std::move(value))); }
  void resumeThrowing(std::exception_ptr error) {
    core_->complete(Result(std::in_place_index<1>, std::move(error)));
  }
  template <class E>
  void resumeThrowing(E error) {
    resumeThrowing(std::make_exception_ptr(std::move(error)));
  }

  /// Fails every current wait with `cancelled` and forgets the result.
  void reset() { core_->reset(); }

  /// How many waits are pending.
  std::size_t waiterCount() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->entries.size();
  }

  /// Whether a result is stored.
  bool isCompleted() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->result.has_value();
  }

 private:
  using Signature = void(std::exception_ptr, std::optional<T>);
  using Handler = boost::asio::any_completion_handler<Signature>;
  using Result = std::variant<T, std::exception_ptr>;

  struct Entry {
    Executor executor;  // the waiter's own executor
    Handler handler;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  struct Core : std::enable_shared_from_this<Core> {
    Core(std::string l, std::optional<double> timeout)
        : label(std::move(l)),
          defaultTimeout(timeout ? std::optional(secondsToMilliseconds(*timeout)) : std::nullopt),
          timerQueue(Executors::makeSerialQueue("ZentrelSDK.AsyncCompleter")) {}

    template <class H>
    void beginWait(H handler, std::optional<double> timeoutSeconds) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      Executor executor = boost::asio::get_associated_executor(handler, Executors::shared());
      std::unique_lock<std::mutex> lock(mutex);
      // Looking at the result and registering the waiter happen in one
      // critical section, so a resume cannot slip in between.
      if (result) {
        Result stored = *result;
        lock.unlock();
        if (stored.index() == 1) {
          ZT_LOG_OBJ(LogLevel::debug, "AsyncCompleter", label + " throwing existing error");
        }
        deliver(Entry{std::move(executor), Handler(std::move(handler)), nullptr}, std::move(stored));
        return;
      }
      const std::string id = makeUuid();
      std::optional<std::chrono::milliseconds> timeout =
          timeoutSeconds ? std::optional(secondsToMilliseconds(*timeoutSeconds)) : defaultTimeout;
      Entry entry{std::move(executor), Handler(std::move(handler)), nullptr};
      if (timeout) {
        entry.timer = std::make_shared<boost::asio::steady_timer>(timerQueue.executor);
        // Posted under the lock so that any later cancel of this timer is
        // queued behind its arming.
        boost::asio::post(timerQueue.executor, [timer = entry.timer, weak = this->weak_from_this(),
                                                id, timeout = *timeout] {
          timer->expires_after(timeout);
          timer->async_wait([weak, id](const boost::system::error_code&) {
            if (auto core = weak.lock()) core->fail(id, ZentrelErrorType::timedOut);
          });
        });
        ZT_LOG_OBJ(LogLevel::debug, "AsyncCompleter",
                   label + " id: " + id + " waiting for " + std::to_string(timeout->count()) + "ms");
      } else {
        ZT_LOG_OBJ(LogLevel::debug, "AsyncCompleter", label + " id: " + id + " waiting");
      }
      entries.emplace(id, std::move(entry));
      lock.unlock();
      if (slot.is_connected()) {
        slot.assign([weak = this->weak_from_this(), id](boost::asio::cancellation_type) {
          if (auto core = weak.lock()) core->fail(id, ZentrelErrorType::cancelled);
        });
      }
    }

    // Ends one wait with an error, if it is still waiting.
    void fail(const std::string& id, ZentrelErrorType type) {
      std::unique_lock<std::mutex> lock(mutex);
      auto it = entries.find(id);
      if (it == entries.end()) return;
      Entry entry = std::move(it->second);
      entries.erase(it);
      lock.unlock();
      cancelTimer(entry);
      deliver(std::move(entry),
              Result(std::in_place_index<1>, std::make_exception_ptr(ZentrelError(type))));
    }

    void complete(Result value) {
      ZT_LOG_OBJ(LogLevel::debug, "AsyncCompleter", label);
      std::unique_lock<std::mutex> lock(mutex);
      result = value;
      auto waiting = std::move(entries);
      entries.clear();
      lock.unlock();
      for (auto& [id, entry] : waiting) {
        cancelTimer(entry);
        deliver(std::move(entry), value);
      }
    }

    void reset() {
      std::unique_lock<std::mutex> lock(mutex);
      result.reset();
      auto waiting = std::move(entries);
      entries.clear();
      lock.unlock();
      for (auto& [id, entry] : waiting) {
        cancelTimer(entry);
        deliver(std::move(entry),
                Result(std::in_place_index<1>,
                       std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled))));
      }
    }

    void cancelTimer(Entry& entry) {
      if (entry.timer) {
        boost::asio::post(timerQueue.executor, [timer = std::move(entry.timer)] { timer->cancel(); });
      }
    }

    // Completes a waiter on its own executor, never inline. A cancellation
    // handler left in the waiter's slot finds no entry and does nothing.
    static void deliver(Entry entry, Result value) {
      boost::asio::post(entry.executor, [handler = std::move(entry.handler),
                                         value = std::move(value)]() mutable {
        if (value.index() == 0) {
          std::move(handler)(nullptr, std::optional<T>(std::move(std::get<0>(value))));
        } else {
          std::move(handler)(std::get<1>(value), std::optional<T>());
        }
      });
    }

    const std::string label;
    const std::optional<std::chrono::milliseconds> defaultTimeout;
    const SerialQueue timerQueue;
    std::mutex mutex;
    std::optional<Result> result;
    std::unordered_map<std::string, Entry> entries;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace zentrel

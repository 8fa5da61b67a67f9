#pragma once

#include "support/executors.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace zentrel::rtc {

/// The engine's serial queue "ZentrelSDK.webRTC": one thread of its own, not
/// a strand of the shared pool, because engine calls can block (a peer
/// connection's teardown waits for the connection's own thread).
///
/// Engine objects are created here. Never wait on this queue from an
/// engine callback thread: the queue may itself be waiting for that thread.
class EngineQueue {
 public:
  static EngineQueue& shared();

  EngineQueue(const EngineQueue&) = delete;
  EngineQueue& operator=(const EngineQueue&) = delete;

  const std::string& label() const { return label_; }
  Executor executor() const;
  /// Whether the calling thread is the queue's thread.
  bool isCurrent() const { return std::this_thread::get_id() == threadId_; }

  /// Queues `job` (which may be move-only); returns at once.
  template <class F>
  void post(F&& job) {
    boost::asio::post(executor(), std::forward<F>(job));
  }

  /// Runs `f` on the queue and returns its result, blocking the caller;
  /// runs it inline when called on the queue. For tests and start-up code:
  /// library coroutines use `run`.
  template <class F>
  std::invoke_result_t<F> runSync(F&& f) {
    if (isCurrent()) return std::forward<F>(f)();
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

  /// Runs `f` on the queue and resumes the awaiting coroutine on its own
  /// executor with the result (or the exception `f` threw).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      auto initiate = [this, f = std::move(f)](auto handler) mutable {
        Executor resume = boost::asio::get_associated_executor(handler, Executors::shared());
        Handler<void(std::exception_ptr)> h(std::move(handler));
        this->post([f = std::move(f), h = std::move(h), resume]() mutable {
          std::exception_ptr error;
          try {
            f();
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(resume, [h = std::move(h), error]() mutable { std::move(h)(error); });
        });
      };
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr)>(initiate,
                                                                     boost::asio::use_awaitable);
    } else {
      using Signature = void(std::exception_ptr, std::optional<R>);
      auto initiate = [this, f = std::move(f)](auto handler) mutable {
        Executor resume = boost::asio::get_associated_executor(handler, Executors::shared());
        Handler<Signature> h(std::move(handler));
        this->post([f = std::move(f), h = std::move(h), resume]() mutable {
          std::exception_ptr error;
          std::optional<R> value;
          try {
            value.emplace(f());
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(resume, [h = std::move(h), error, value = std::move(value)]() mutable {
            std::move(h)(error, std::move(value));
          });
        });
      };
      // An exception_ptr as first argument is rethrown by the awaitable.
      std::optional<R> value =
          co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
              initiate, boost::asio::use_awaitable);
      co_return std::move(*value);
    }
  }

  /// Completes when every job queued before it has run.
  boost::asio::awaitable<void> drain();

  /// Registers `hook` to run on the queue when the process ends, before the
  /// queue's thread is joined (the engine stops what is still running).
  void atShutdown(std::function<void()> hook);

  /// The orderly end, run at exit once the pools' work in flight has
  /// finished (`Executors::atPoolsEnd`): the shutdown hooks, then every job
  /// still queued, then the thread ends. Waits at most `limit` for the thread;
  /// an engine stuck in a call is left behind (logged) so that the process
  /// can still end. Later posts are dropped. Idempotent.
  void shutdown(std::chrono::milliseconds limit);

 private:
  template <class Signature>
  using Handler = boost::asio::any_completion_handler<Signature>;

  EngineQueue();

  struct Context;
  const std::string label_ = "ZentrelSDK.webRTC";
  // Never freed, like the queue itself: work the pools abandoned at exit
  // (after their wind-down's bound) may still post here once the queue has
  // ended. Posts then queue jobs that never run.
  Context* const context_;
  std::thread thread_;
  std::thread::id threadId_;
  std::future<void> ended_;
};

}  // namespace zentrel::rtc

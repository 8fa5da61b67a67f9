#pragma once

#include "support/executors.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>

namespace zentrel {

/// Runs `body` on `executor`, which must be serial (a strand or a queue's
/// own thread), and resumes the awaiting coroutine on its own executor with
/// the result or the failure, never inline. Cancelling the awaiting task
/// cancels `body` (the signal is emitted on `executor`).
///
/// The one way to hop executors: Boost 1.81's own `co_await co_spawn(other,
/// body, use_awaitable)` forwards cancellation through a pointer into the
/// awaiting frame's slot, which dangles when the body finishes first. Here
/// the forwarding signal is shared by everything that may still use it.
template <class T>
boost::asio::awaitable<T> runOn(Executor executor, boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  struct Forward {
    asio::cancellation_signal signal;  // emitted only on `executor`
  };
  auto forward = std::make_shared<Forward>();
  // Connects the caller's cancellation slot to the body's signal.
  auto connect = [forward, executor](auto& slot) {
    if (!slot.is_connected()) return;
    slot.assign([forward, executor](asio::cancellation_type type) {
      asio::post(executor, [forward, type] { forward->signal.emit(type); });
    });
  };
  if constexpr (std::is_void_v<T>) {
    auto initiate = [forward, executor, connect, body = std::move(body)](auto handler) mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      Executor resume = asio::get_associated_executor(handler, Executors::shared());
      auto done = [handler = std::move(handler), resume](std::exception_ptr error) mutable {
        asio::post(resume, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      };
      asio::co_spawn(executor, std::move(body), asio::bind_cancellation_slot(forward->signal.slot(), std::move(done)));
      connect(slot);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiate),
                                                                                          asio::use_awaitable);
  } else {
    auto initiate = [forward, executor, connect, body = std::move(body)](auto handler) mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      Executor resume = asio::get_associated_executor(handler, Executors::shared());
      auto done = [handler = std::move(handler), resume](std::exception_ptr error, T value) mutable {
        asio::post(resume, [handler = std::move(handler), error, value = std::move(value)]() mutable {
          std::move(handler)(error, std::move(value));
        });
      };
      asio::co_spawn(executor, std::move(body), asio::bind_cancellation_slot(forward->signal.slot(), std::move(done)));
      connect(slot);
    };
    T value = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        std::move(initiate), asio::use_awaitable);
    co_return value;
  }
}

}  // namespace zentrel

/*
 * Cancelling a task sets an atomic flag and then emits its signal on the task's own strand; when
 * the body ends, its error is stored and the waiters are resumed. Both markFinished and sleepFor
 * pass errors through normalizeCancellation, so an aborted Asio wait shows up as the library's own
 * `cancelled`.
 */
#include "support/task.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zentrel {
namespace detail {

TaskCore::TaskCore(Executor executor)
    : executor_(std::move(executor)), finished_("Task", std::nullopt) {}

void TaskCore::cancel() {
  // The exchange lets only the first caller through, so repeated or concurrent cancels post a
  // single emit.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // The signal and the coroutine's cancellation state belong to the task's
  // strand; emitting from another thread would race with the coroutine.
  boost::asio::post(executor_, [self = shared_from_this()]() {
    self->signal_.emit(boost::asio::cancellation_type::all);
  });
}

boost::asio::awaitable<void> TaskCore::waitFinished() { co_await finished_.wait(); }

void TaskCore::markFinished(std::exception_ptr error) {
  // Must be stored before the resume below, because a woken waiter reads error() without a lock.
  error_ = normalizeCancellation(std::move(error));
  finished_.resume(Void{});
}

}  // namespace detail

boost::asio::awaitable<void> TaskHandle::wait() const {
  if (!core_) co_return;
  // This copy keeps the core alive across the suspension, even if the handle is reassigned or
  // destroyed meanwhile.
  std::shared_ptr<detail::TaskCore> core = core_;
  co_await core->waitFinished();
}

boost::asio::awaitable<void> Task<void>::value() const {
  std::shared_ptr<detail::TaskCore> core = core_;
  co_await core->waitFinished();
  if (auto error = core->error()) std::rethrow_exception(error);
}

boost::asio::awaitable<void> checkCancellation() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (cancellationRequested(state)) throw ZentrelError(ZentrelErrorType::cancelled);
}

std::exception_ptr normalizeCancellation(std::exception_ptr error) {
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // System errors with another code leave the try block and are returned unchanged.
    if (e.code() == boost::asio::error::operation_aborted) {
      return std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled));
    }
  } catch (...) {
  }
  return error;
}

boost::asio::awaitable<void> sleepFor(std::chrono::nanoseconds duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, duration);
  std::exception_ptr failure;
  try {
    co_await timer.async_wait(boost::asio::use_awaitable);
  } catch (...) {
    failure = normalizeCancellation(std::current_exception());
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zentrel

/*
 * Repeats an awaitable attempt, sleeping after each failure, until one succeeds or the last one
 * settles the outcome. Failures before the last are swallowed, except an aborted operation, which
 * ends the loop at once.
 */
#include "support/retry.h"

#include <zentrel/logging.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <sstream>

#include "support/task.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

std::string seconds(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

awaitable<void> throwIfCancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace

awaitable<void> retry(int attempts, std::function<double(int)> wait, std::function<awaitable<void>()> attempt) {
  if (attempts < 2) {
    co_await throwIfCancelled();
    co_await attempt();
    co_return;
  }
  for (int k = 1; k < attempts; ++k) {
    // Asked for before the attempt, so `wait` runs even when the attempt succeeds. With 3 attempts
    // it gets 0, then 1; the third has no delay.
    const double delay = wait(k - 1);
    ZT_LOG_OBJ(LogLevel::debug, "Retry",
               "[Retry] Attempt " + std::to_string(k) + " of " + std::to_string(attempts) + ", delay: " + seconds(delay));
    try {
      co_await attempt();
      co_return;
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (...) {
    }
    ZT_LOG_OBJ(LogLevel::debug, "Retry", "[Retry] Waiting for " + seconds(delay) + " seconds...");
    co_await sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)));
  }
  // The last attempt runs outside the try block, so its exception reaches the caller.
  co_await throwIfCancelled();
  co_await attempt();
}

}  // namespace zentrel

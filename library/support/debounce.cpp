#include "support/debounce.h"

namespace zentrel {

void Debounce::schedule(Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  task_.cancel();
  task_ = spawnTask(run(delaySeconds_, std::move(action)));
}

void Debounce::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  task_.cancel();
  task_ = TaskHandle();
}

boost::asio::awaitable<void> Debounce::run(double delaySeconds, Action action) {
  try {
    co_await sleepFor(std::chrono::nanoseconds(static_cast<std::int64_t>(delaySeconds * 1e9)));
  } catch (...) {
    // A failed or interrupted sleep is ignored; the flag below decides.
  }
  auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellationRequested(cancellation)) co_return;
  // Once started, an action runs to its end: a later schedule only replaces
  // a pending action, it must not cut a running one short half-way (every
  // await of a cancelled coroutine would throw).
  co_await boost::asio::this_coro::reset_cancellation_state(
      [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
  co_await action();
}

}  // namespace zentrel

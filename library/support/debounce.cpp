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
  co_await action();
}

}  // namespace zentrel

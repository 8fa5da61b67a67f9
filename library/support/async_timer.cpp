/*
 * Repeats a block as a chain of one-shot tasks: `schedule` spawns a `tick`, which sleeps, runs the
 * block and calls `schedule` again. Callers and the running tick share one synchronized state,
 * whose `isStarted` flag decides whether the chain goes on. A tick refers to the timer only
 * weakly, so a pending sleep does not keep it alive.
 */
#include "support/async_timer.h"

#include <zentrel/logging.h>

namespace zentrel {

std::shared_ptr<AsyncTimer> AsyncTimer::create(double intervalSeconds) {
  return std::shared_ptr<AsyncTimer>(new AsyncTimer(intervalSeconds));
}

AsyncTimer::AsyncTimer(double intervalSeconds) : state_(State{false, intervalSeconds, {}, {}}) {}

AsyncTimer::~AsyncTimer() { cancel(); }

void AsyncTimer::setTimerBlock(Block block) {
  state_.mutate([&](State& s) { s.block = std::move(block); });
}

void AsyncTimer::setTimerInterval(double intervalSeconds) {
  // A tick already sleeping keeps the interval it was spawned with; the new one applies from the
  // next `schedule`.
  state_.mutate([&](State& s) { s.interval = intervalSeconds; });
}

bool AsyncTimer::isStarted() const { return state_.get(&State::isStarted); }

void AsyncTimer::restart() {
  state_.mutate([](State& s) {
    s.task.cancel();
    s.isStarted = true;
  });
  schedule();
}

void AsyncTimer::startIfStopped() {
  const bool started = state_.mutate([](State& s) {
    if (s.isStarted) return false;
    s.isStarted = true;
    return true;
  });
  if (started) schedule();
}

void AsyncTimer::cancel() {
  state_.mutate([](State& s) {
    s.isStarted = false;
    s.task.cancel();
  });
}

void AsyncTimer::schedule() {
  const State s = state_.copy();
  if (!s.isStarted) return;
  TaskHandle task = spawnTask(tick(weak_from_this(), s.interval));
  // A cancel that landed since the copy above must also stop this task, and
  // a concurrent restart must not leave two chains running.
  state_.mutate([&](State& st) {
    st.task.cancel();
    if (!st.isStarted) task.cancel();
    st.task = task;
  });
}

boost::asio::awaitable<void> AsyncTimer::tick(std::weak_ptr<AsyncTimer> weak, double interval) {
  try {
    // 0.25 s becomes 250,000,000 ns.
    co_await sleepFor(std::chrono::nanoseconds(static_cast<std::int64_t>(interval * 1e9)));
  } catch (...) {
    co_return;  // cancelled while sleeping
  }
  // Copied out so that the strong reference is dropped before the block runs; a long block then
  // does not keep the timer alive.
  Block block;
  {
    auto self = weak.lock();
    if (!self) co_return;
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    const State s = self->state_.copy();
    if (!s.isStarted || cancellationRequested(cancellation)) co_return;
    block = s.block;
  }
  if (block) {
    try {
      co_await block();
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, "AsyncTimer", std::string("Error in timer block: ") + e.what());
    } catch (...) {
      ZT_LOG_OBJ(LogLevel::error, "AsyncTimer", "Error in timer block: unknown error");
    }
  }
  // Reached after a failed block too. If `cancel` ran meanwhile, `schedule` finds `isStarted`
  // false and the chain ends.
  if (auto self = weak.lock()) self->schedule();
}

}  // namespace zentrel

#pragma once

#include "support/state_sync.h"
#include "support/task.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace zentrel {

/// A repeating timer: sleeps `interval`, runs the block, and schedules the
/// next sleep after the block has finished (missed periods are not caught
/// up). A failing block is logged and the timer keeps running; `cancel`
/// stops it at once, also in the middle of a sleep.
class AsyncTimer : public std::enable_shared_from_this<AsyncTimer> {
 public:
  using Block = std::function<boost::asio::awaitable<void>()>;

  static std::shared_ptr<AsyncTimer> create(double intervalSeconds);
  ~AsyncTimer();

  void setTimerBlock(Block block);
  void setTimerInterval(double intervalSeconds);
  /// Cancels a pending invocation, marks the timer started and schedules.
  void restart();
  /// Like `restart`, but only when the timer is not running; the check and
  /// the start are one step, so two callers never start it twice.
  void startIfStopped();
  /// Marks the timer stopped and cancels the pending invocation.
  void cancel();
  bool isStarted() const;

 private:
  struct State {
    bool isStarted = false;
    double interval = 0;
    TaskHandle task;
    Block block;
  };

  explicit AsyncTimer(double intervalSeconds);
  void schedule();
  static boost::asio::awaitable<void> tick(std::weak_ptr<AsyncTimer> weak, double interval);

  StateSync<State> state_;
};

}  // namespace zentrel

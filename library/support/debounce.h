#pragma once

#include "support/task.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>

namespace zentrel {

/// Trailing-edge debouncer: only the last action scheduled within one delay
/// window runs, `delay` after it was scheduled. `schedule` and `cancel`
/// replace a pending action; an action that has started runs to its end.
class Debounce {
 public:
  using Action = std::function<boost::asio::awaitable<void>()>;

  explicit Debounce(double delaySeconds) : delaySeconds_(delaySeconds) {}
  ~Debounce() { cancel(); }

  Debounce(const Debounce&) = delete;
  Debounce& operator=(const Debounce&) = delete;

  /// Cancels the pending action and schedules this one.
  void schedule(Action action);
  /// Cancels the pending action.
  void cancel();

 private:
  static boost::asio::awaitable<void> run(double delaySeconds, Action action);

  const double delaySeconds_;
  std::mutex mutex_;
  TaskHandle task_;
};

}  // namespace zentrel

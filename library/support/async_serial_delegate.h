#pragma once

#include "support/serial_runner_actor.h"
#include "support/state_sync.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace zentrel {

/// One weakly held delegate, notified one call at a time in submission
/// order (each call finishes before the next starts).
template <class Delegate>
class AsyncSerialDelegate {
 public:
  void setDelegate(std::weak_ptr<Delegate> delegate) {
    state_.mutate([&](State& s) { s.delegate = std::move(delegate); });
  }
  std::shared_ptr<Delegate> delegate() const { return state_.get(&State::delegate).lock(); }

  /// Runs `block` with the delegate, if it still exists when its turn comes.
  boost::asio::awaitable<void> notify(std::function<boost::asio::awaitable<void>(Delegate&)> block) {
    auto state = state_;
    auto step = [state, block = std::move(block)]() -> boost::asio::awaitable<void> {
      std::shared_ptr<Delegate> delegate = state.get(&State::delegate).lock();
      if (delegate) co_await block(*delegate);
    };
    co_await runner_.run(std::move(step));
  }

 private:
  struct State {
    std::weak_ptr<Delegate> delegate;
  };
  StateSync<State> state_{State{}};
  SerialRunnerActor<void> runner_;
};

}  // namespace zentrel

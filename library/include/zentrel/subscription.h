#pragma once

#include <atomic>
#include <functional>
#include <utility>

namespace zentrel {

/// The token of one subscription, whatever it follows (an `Observable`, a
/// system-wide notification, ...): `cancel()` ends it, and so does dropping
/// the last reference. Tokens are held as `std::shared_ptr<Subscription>`;
/// an object keeps the tokens of its own subscriptions and its destructor
/// ends them.
///
/// The token runs its cancel action once: the first `cancel()` (or the
/// destructor) runs it on the calling thread, and any other call, before,
/// during or after, returns at once without waiting for it. `cancel()` is
/// thread-safe and may be called from inside the subscriber's own call.
/// What a call to the subscriber already in progress does is up to the
/// source that issued the token (see its `subscribe`).
class Subscription {
 public:
  /// A token whose `cancel()` runs `cancelAction` (which must not throw).
  /// An empty action makes a token with nothing to end, e.g. when the
  /// source could not observe anything.
  explicit Subscription(std::function<void()> cancelAction) : action_(std::move(cancelAction)) {}
  ~Subscription() { cancel(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void cancel() noexcept {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    // Only the winner of the exchange touches the action. It is moved out so
    // that what it holds is released now, not with the last reference.
    auto action = std::move(action_);
    action_ = nullptr;
    if (action) action();
  }

  /// Whether `cancel()` has been called (its action may still be running).
  bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::function<void()> action_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace zentrel

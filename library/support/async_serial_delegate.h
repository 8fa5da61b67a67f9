#pragma once

#include "support/serial_inbox.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace zentrel {

/// One weakly held delegate, called one block at a time in submission order
/// (each call finishes before the next starts) through a `SerialInbox`: by
/// default one of its own on a fresh strand, or the delegate's own inbox, so
/// that the calls run on the delegate's strand as part of its work.
///
/// `post` waits only for room, so a fast producer is slowed to the
/// delegate's pace; `notify` also waits for its block to end; `postUrgent`
/// never waits, for events raised where waiting is impossible. A block goes
/// to the delegate set when it was queued, and runs only if that delegate
/// still exists when its turn comes.
template <class Delegate>
class AsyncSerialDelegate {
 public:
  using Block = std::function<boost::asio::awaitable<void>(Delegate&)>;

  explicit AsyncSerialDelegate(std::size_t capacity = 64, std::size_t urgentAllowance = 1024)
      : shared_(std::make_shared<Shared>()) {
    shared_->inbox = std::make_shared<SerialInbox>(Executors::makeStrand(), capacity, urgentAllowance);
  }
  AsyncSerialDelegate(const AsyncSerialDelegate&) = delete;
  AsyncSerialDelegate& operator=(const AsyncSerialDelegate&) = delete;

  /// Sets the delegate, and with `inbox` the inbox its calls go through
  /// from now on. Set the inbox before the first call: calls already queued
  /// in the previous one are not ordered with later ones.
  void setDelegate(std::weak_ptr<Delegate> delegate, std::shared_ptr<SerialInbox> inbox = nullptr) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->delegate = std::move(delegate);
    // The old inbox (and so its close) is released outside the lock.
    if (inbox) inbox.swap(shared_->inbox);
  }
  std::shared_ptr<Delegate> delegate() const { return shared_->current(); }

  /// Runs `block` with the delegate, if it still exists when its turn comes,
  /// and waits for it to end (its failure is rethrown).
  boost::asio::awaitable<void> notify(Block block) {
    auto inbox = shared_->currentInbox();
    co_await inbox->notify(bind(std::move(block)));
  }

  /// Queues `block`, waiting only for room.
  boost::asio::awaitable<void> post(Block block) {
    auto inbox = shared_->currentInbox();
    co_await inbox->post(bind(std::move(block)));
  }

  /// Queues `block` without waiting, past the bound if need be. False when
  /// even the urgent allowance is used up (the block is dropped).
  bool postUrgent(Block block) { return shared_->currentInbox()->postUrgent(bind(std::move(block))); }

  /// Blocks waiting now, and the most that ever waited.
  MailboxCounters counters() const { return shared_->currentInbox()->counters(); }

 private:
  struct Shared {
    std::shared_ptr<Delegate> current() const {
      std::lock_guard<std::mutex> lock(mutex);
      return delegate.lock();
    }
    std::shared_ptr<SerialInbox> currentInbox() const {
      std::lock_guard<std::mutex> lock(mutex);
      return inbox;
    }
    mutable std::mutex mutex;
    std::weak_ptr<Delegate> delegate;
    std::shared_ptr<SerialInbox> inbox;
  };

  // Holds the delegate weakly and nothing of this holder: a queued block
  // must not keep the inbox that holds it alive.
  SerialInbox::Block bind(Block block) {
    std::weak_ptr<Delegate> weak;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      weak = shared_->delegate;
    }
    return [weak = std::move(weak), block = std::move(block)]() -> boost::asio::awaitable<void> {
      if (auto delegate = weak.lock()) co_await block(*delegate);
    };
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace zentrel

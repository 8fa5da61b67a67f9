#pragma once

#include "support/executors.h"

#include <zentrel/errors.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zentrel {

/// What a mailbox holds now and has held.
struct MailboxCounters {
  std::size_t count = 0;          // items held now
  std::size_t cost = 0;           // their cost
  std::size_t highWaterCost = 0;  // the most ever held at once
  std::uint64_t received = 0;     // items taken out so far
};

/// The one queue between an actor and whoever feeds it: bounded, awaitable
/// on both ends, and closed in-band.
///
/// Every item has a cost (1 by default, or its size in bytes) and the
/// mailbox holds at most `capacity` of it: `send` waits for room, which is
/// how a reader stops reading (and TCP pushes back). An item that must never
/// wait (a reply the actor needs while its other input is held back) may go
/// past the bound with `sendUrgent`, up to `capacity + urgentAllowance`;
/// beyond that the feeder is misbehaving and `sendUrgent` refuses.
///
/// Items a `priority` predicate (given at construction) accepts go ahead of
/// the others; otherwise the order is arrival order.
///
/// `close` ends the sequence after the items already in it: `receive`
/// returns them, then none (or throws the close error). One receiver at a
/// time; any number of senders, from any thread. Waiters resume on their own
/// executor, never inline.
template <class T>
class Mailbox {
 public:
  using Filter = std::function<bool(const T&)>;

  using Counters = MailboxCounters;

  explicit Mailbox(std::size_t capacity, std::size_t urgentAllowance = 0, Filter priority = nullptr)
      : core_(std::make_shared<Core>(std::max<std::size_t>(capacity, 1), urgentAllowance, std::move(priority))) {}
  ~Mailbox() { close(); }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  /// Adds `value` once there is room for it (an item costlier than the whole
  /// capacity is let in when the mailbox is empty, so it cannot wait for
  /// ever). Returns false when the mailbox is closed, before or while
  /// waiting; throws `cancelled` when the awaiting task is cancelled.
  boost::asio::awaitable<bool> send(T value, std::size_t cost = 1) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(core_->mutex);
        if (core_->closed) co_return false;
        if (core_->fits(cost)) {
          core_->push(std::move(value), cost, lock);
          co_return true;
        }
      }
      co_await Core::wait(core_, /*asReceiver=*/false, cost, 0, nullptr);
    }
  }

  /// Adds `value` only if there is room now; a refused value is left as it
  /// was, for the caller to dispose of.
  bool trySend(T&& value, std::size_t cost = 1) {
    std::unique_lock<std::mutex> lock(core_->mutex);
    if (core_->closed || !core_->fits(cost)) return false;
    core_->push(std::move(value), cost, lock);
    return true;
  }

  /// Adds `value` without waiting, past the bound if need be, as long as the
  /// total stays within `capacity + urgentAllowance`. False when closed or
  /// when even that would overflow.
  bool sendUrgent(T value, std::size_t cost = 1) {
    std::unique_lock<std::mutex> lock(core_->mutex);
    if (core_->closed || core_->cost + cost > core_->capacity + core_->urgentAllowance) return false;
    core_->push(std::move(value), cost, lock);
    return true;
  }

  /// The next item `filter` accepts (any item without one); items passed
  /// over stay where they are. Waits for one; a waiting receiver is woken
  /// only by items its filter accepts, so the filter must be cheap and must
  /// not block. Returns none once closed and nothing acceptable is left (a
  /// close error is thrown instead); throws `cancelled` when the awaiting
  /// task is cancelled.
  boost::asio::awaitable<std::optional<T>> receive(Filter filter = nullptr) {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::unique_lock<std::mutex> lock(core_->mutex);
        if (auto value = core_->take(filter, lock)) co_return value;
        if (core_->closed) {
          if (core_->error) std::rethrow_exception(core_->error);
          co_return std::nullopt;
        }
        seen = core_->version;
      }
      co_await Core::wait(core_, /*asReceiver=*/true, 0, seen, filter);
    }
  }

  /// The next item, if one is held now; never waits.
  std::optional<T> tryReceive() {
    std::unique_lock<std::mutex> lock(core_->mutex);
    return core_->take(nullptr, lock);
  }

  /// Wakes a waiting receiver so that it applies its filter again (the
  /// filter's answer changed without a new item).
  void wakeReceiver() {
    std::unique_lock<std::mutex> lock(core_->mutex);
    ++core_->version;
    core_->wake(core_->receiver, lock);
  }

  /// Ends the sequence after the items already held. Later sends fail; a
  /// second close does nothing.
  void close(std::exception_ptr error = nullptr) {
    std::unique_lock<std::mutex> lock(core_->mutex);
    if (core_->closed) return;
    core_->closed = true;
    core_->error = error;
    core_->wakeAll(lock);
  }

  /// Drops the held items that `filter` accepts (all without one) and returns
  /// how many.
  std::size_t clear(Filter filter = nullptr) {
    std::deque<Entry> dropped;  // destroyed outside the lock
    std::unique_lock<std::mutex> lock(core_->mutex);
    for (auto* items : {&core_->priorityItems, &core_->items}) {
      for (auto it = items->begin(); it != items->end();) {
        if (!filter || filter(it->value)) {
          core_->cost -= it->cost;
          dropped.push_back(std::move(*it));
          it = items->erase(it);
        } else {
          ++it;
        }
      }
    }
    core_->wakeAll(lock);
    return dropped.size();
  }

  Counters counters() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return Counters{core_->items.size() + core_->priorityItems.size(), core_->cost, core_->highWaterCost,
                    core_->received};
  }
  std::size_t size() const { return counters().count; }
  std::size_t capacity() const { return core_->capacity; }
  bool isClosed() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->closed;
  }

 private:
  struct Entry {
    T value;
    std::size_t cost;
  };
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr)>;
  struct Waiter {
    std::uint64_t id = 0;
    Executor executor;
    Handler handler;
    Filter filter;  // a receiver's: which arrivals wake it
  };

  // Shared with the waits' cancellation handlers, which may outlive the
  // mailbox by a moment.
  struct Core {
    Core(std::size_t c, std::size_t u, Filter p) : capacity(c), urgentAllowance(u), priority(std::move(p)) {}

    bool fits(std::size_t itemCost) const {
      return (items.empty() && priorityItems.empty()) || cost + itemCost <= capacity;
    }

    void push(T value, std::size_t itemCost, std::unique_lock<std::mutex>& lock) {
      const bool wakes = receiver && (!receiver->filter || receiver->filter(value));
      auto& lane = priority && priority(value) ? priorityItems : items;
      lane.push_back(Entry{std::move(value), itemCost});
      cost += itemCost;
      highWaterCost = std::max(highWaterCost, cost);
      // Also when nobody waits: a receiver between looking and waiting
      // sees the change and looks again.
      ++version;
      if (wakes) wake(receiver, lock);
    }

    std::optional<T> take(const Filter& filter, std::unique_lock<std::mutex>& lock) {
      auto accepts = [&](const Entry& e) { return !filter || filter(e.value); };
      std::deque<Entry>* lane = &priorityItems;
      auto it = std::find_if(lane->begin(), lane->end(), accepts);
      if (it == lane->end()) {
        lane = &items;
        it = std::find_if(lane->begin(), lane->end(), accepts);
      }
      if (it == lane->end()) return std::nullopt;
      std::optional<T> value(std::move(it->value));
      cost -= it->cost;
      lane->erase(it);
      ++received;
      wakeSenders(lock);  // each looks again for room
      return value;
    }

    // Resumes a waiter (if any) with success; relocks before returning.
    void wake(std::optional<Waiter>& waiter, std::unique_lock<std::mutex>& lock) {
      if (!waiter) return;
      Waiter w = std::move(*waiter);
      waiter.reset();
      lock.unlock();
      boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(nullptr); });
      lock.lock();
    }

    void wakeAll(std::unique_lock<std::mutex>& lock) {
      wake(receiver, lock);
      wakeSenders(lock);
    }

    void wakeSenders(std::unique_lock<std::mutex>& lock) {
      while (!senders.empty()) {
        std::optional<Waiter> w(std::move(senders.front()));
        senders.pop_front();
        wake(w, lock);
      }
    }

    // A receiver passes the version it last looked at; a sender, its item's cost.
    static boost::asio::awaitable<void> wait(std::shared_ptr<Core> core, bool asReceiver, std::size_t itemCost,
                                             std::uint64_t seenVersion, Filter filter) {
      auto initiate = [core, asReceiver, itemCost, seenVersion, filter = std::move(filter)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        Executor executor = boost::asio::get_associated_executor(handler, Executors::shared());
        std::unique_lock<std::mutex> lock(core->mutex);
        const std::uint64_t id = core->nextId++;
        Waiter waiter{id, std::move(executor), Handler(std::move(handler)), std::move(filter)};
        // Something may have changed since the caller looked: check again
        // under the lock instead of sleeping through it.
        if (core->closed || (asReceiver && core->version != seenVersion) || (!asReceiver && core->fits(itemCost))) {
          std::optional<Waiter> now(std::move(waiter));
          core->wake(now, lock);
          return;
        }
        if (asReceiver) {
          std::optional<Waiter> previous = std::exchange(core->receiver, std::move(waiter));
          core->wake(previous, lock);  // a second receiver replaces the first, which looks again
        } else {
          core->senders.push_back(std::move(waiter));
        }
        lock.unlock();
        if (slot.is_connected()) {
          std::weak_ptr<Core> weak = core;
          slot.assign([weak, id](boost::asio::cancellation_type) {
            if (auto c = weak.lock()) c->cancelWait(id);
          });
        }
      };
      std::exception_ptr failure;
      try {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            initiate, boost::asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        // Awaited after the task was cancelled: Asio refuses to start.
        if (e.code() != boost::asio::error::operation_aborted) throw;
        failure = std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled));
      }
      if (failure) std::rethrow_exception(failure);
    }

    void cancelWait(std::uint64_t id) {
      std::unique_lock<std::mutex> lock(mutex);
      std::optional<Waiter> found;
      if (receiver && receiver->id == id) {
        found = std::move(receiver);
        receiver.reset();
      } else {
        auto it = std::find_if(senders.begin(), senders.end(), [id](const Waiter& w) { return w.id == id; });
        if (it == senders.end()) return;
        found = std::move(*it);
        senders.erase(it);
      }
      lock.unlock();
      auto error = std::make_exception_ptr(ZentrelError(ZentrelErrorType::cancelled));
      boost::asio::post(found->executor, [h = std::move(found->handler), error]() mutable { std::move(h)(error); });
    }

    const std::size_t capacity;
    const std::size_t urgentAllowance;
    const Filter priority;
    mutable std::mutex mutex;
    std::deque<Entry> items;
    std::deque<Entry> priorityItems;
    std::size_t cost = 0;
    std::size_t highWaterCost = 0;
    std::uint64_t received = 0;
    bool closed = false;
    std::exception_ptr error;
    std::uint64_t nextId = 1;
    std::uint64_t version = 0;  // bumped by every arrival and wake-up of the receiver
    std::optional<Waiter> receiver;
    std::deque<Waiter> senders;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace zentrel

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <zentrel/subscription.h>

namespace zentrel {

/// A value with a current state that observers can follow.
///
/// `subscribe` calls the observer with the current value at once, on the
/// subscribing thread, and then with every value sent later, on the thread
/// that sends it. Each observer sees the values in the order they were
/// sent. Thread-safe.
///
/// The token `subscribe` returns is the library's one `Subscription`: once
/// it is cancelled or destroyed no call to the observer starts, though a
/// call already running on another thread may still finish.
template <class T>
class Observable {
  struct Core;

 public:
  using Observer = std::function<void(const T&)>;

  explicit Observable(T initial) : core_(std::make_shared<Core>(std::move(initial))) {}

  T value() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  [[nodiscard]] std::shared_ptr<Subscription> subscribe(Observer observer) const {
    // Delivery is serialised, so a value sent meanwhile reaches the new
    // observer after the current one, never before.
    std::lock_guard delivery(core_->delivery);
    std::optional<T> current;
    std::uint64_t id;
    {
      std::lock_guard lock(core_->mutex);
      id = core_->nextId++;
      core_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
      current = core_->value;
    }
    auto subscription = std::make_shared<Subscription>([weak = std::weak_ptr<Core>(core_), id] {
      auto core = weak.lock();
      if (!core) return;
      // The observer is released after the lock: what it captured may
      // itself use the observable.
      std::unique_lock lock(core->mutex);
      auto removed = core->observers.extract(id);
      lock.unlock();
    });
    call(id, *current);
    return subscription;
  }

  /// Sets the value and passes it to every observer (also when it equals
  /// the previous one).
  void send(T value) {
    std::lock_guard delivery(core_->delivery);
    std::vector<std::uint64_t> ids;
    {
      std::lock_guard lock(core_->mutex);
      core_->value = value;
      for (const auto& entry : core_->observers) ids.push_back(entry.first);
    }
    for (const auto id : ids) call(id, value);
  }

 private:
  struct Core {
    explicit Core(T initial) : value(std::move(initial)) {}
    std::recursive_mutex delivery;  // an observer may subscribe or send from its call
    std::mutex mutex;
    T value;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
  };

  // Calls one observer unless it was cancelled meanwhile; without holding
  // the state lock, so the observer may use the observable.
  void call(std::uint64_t id, const T& value) const {
    std::shared_ptr<Observer> observer;
    {
      std::lock_guard lock(core_->mutex);
      const auto it = core_->observers.find(id);
      if (it == core_->observers.end()) return;
      observer = it->second;
    }
    (*observer)(value);
  }

  std::shared_ptr<Core> core_;
};

}  // namespace zentrel

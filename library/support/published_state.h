#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zentrel {

/// The latest state an actor has published, for readers on any thread.
///
/// The actor changes its own copy on its strand and publishes it after each
/// change; readers get an immutable snapshot. Only a pointer changes hands
/// under the lock: a snapshot's destructor (which may release the last
/// reference to a participant or a transport) never runs under it.
template <class T>
class PublishedState {
 public:
  explicit PublishedState(T initial = T{}) : current_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
  }

  void publish(T value) {
    auto next = std::make_shared<const T>(std::move(value));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_.swap(next);
    }
    // `next` now holds the previous snapshot, released here.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
};

}  // namespace zentrel

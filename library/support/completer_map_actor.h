#pragma once

#include "support/async_completer.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zentrel {

/// A keyed family of `AsyncCompleter`s, created on first use with the map's
/// label and default time-out. Its operations never suspend, so one lock
/// makes them serial.
template <class T>
class CompleterMapActor {
 public:
  CompleterMapActor(std::string label, std::optional<double> defaultTimeout)
      : label_(std::move(label)), defaultTimeout_(defaultTimeout) {}

  /// The completer for `key`, created when missing.
  std::shared_ptr<AsyncCompleter<T>> completer(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = map_[key];
    if (!slot) slot = std::make_shared<AsyncCompleter<T>>(label_, defaultTimeout_);
    return slot;
  }

  /// Resumes the completer of `key` (creating it, so a later wait sees the value).
  void resume(const std::string& key, T value) { completer(key)->resume(std::move(value)); }

  /// Forgets the completer of `key` (its waiters keep their own reference).
  void remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    map_.erase(key);
  }

  /// Resets every completer (failing its waiters with `cancelled`) and empties the map.
  void reset() {
    std::map<std::string, std::shared_ptr<AsyncCompleter<T>>> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old.swap(map_);
    }
    for (auto& [key, completer] : old) completer->reset();
  }

 private:
  const std::string label_;
  const std::optional<double> defaultTimeout_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<AsyncCompleter<T>>> map_;
};

}  // namespace zentrel

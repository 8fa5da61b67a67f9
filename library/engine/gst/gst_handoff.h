#pragma once

#include <atomic>
#include <utility>

namespace zentrel::rtc::gst {

/// A value handed to GStreamer and used on one of its threads (signal user
/// data, promise callbacks, buffers it frees).
///
/// GStreamer's own locks order the hand-over, but ThreadSanitizer cannot see
/// inside uninstrumented GLib. The value is published (release) once built
/// and taken (acquire) where it is used, which states that order in code the
/// sanitizer sees. Elsewhere it costs one atomic store and one load.
template <class T>
class Handed {
 public:
  template <class... Args>
  explicit Handed(Args&&... args) : value_(std::forward<Args>(args)...) {
    ready_.store(true, std::memory_order_release);
  }

  T& take() {
    (void)ready_.load(std::memory_order_acquire);
    return value_;
  }

 private:
  std::atomic<bool> ready_{false};
  T value_;
};

}  // namespace zentrel::rtc::gst

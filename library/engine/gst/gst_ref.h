#pragma once

#include <glib-object.h>

#include <utility>

namespace zentrel::rtc::gst {

/// Owns one reference of a GObject (GstObject included).
template <class T>
class GRef {
 public:
  GRef() = default;
  /// Takes over a reference the caller owns.
  static GRef adopt(T* object) {
    GRef ref;
    ref.object_ = object;
    return ref;
  }
  /// Adds a reference of its own (for borrowed pointers).
  static GRef retain(T* object) {
    if (object) g_object_ref(object);
    return adopt(object);
  }

  GRef(const GRef& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() { reset(); }

  void reset() {
    if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace zentrel::rtc::gst

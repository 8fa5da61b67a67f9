#pragma once

#include <concepts>
#include <optional>
#include <utility>

namespace zentrel {

/// An argument of a `copyWith` operation: a new value, or absent to keep
/// the current one. Default-constructed it is absent; any value that makes
/// a `T` converts to it.
template <class T>
class ValueOrAbsent {
 public:
  ValueOrAbsent() = default;
  template <class U>
    requires std::constructible_from<T, U&&>
  ValueOrAbsent(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT: implicit by design

  static ValueOrAbsent value(T value) { return ValueOrAbsent(std::move(value)); }
  static ValueOrAbsent absent() { return ValueOrAbsent(); }

  bool isAbsent() const noexcept { return !value_.has_value(); }
  /// The new value, or `current` when absent.
  T valueOr(const T& current) const { return value_ ? *value_ : current; }

 private:
  std::optional<T> value_;
};

}  // namespace zentrel

#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace zentrel {

/// Failure to encode or decode a value as a property list.
///
/// `what()` is the debug description alone (for example "Invalid number of
/// keys found, expected one."); `codingPath()` names where in the tree the
/// fault is, as dot-separated keys and indexes.
class PropertyListError : public std::exception {
 public:
  enum class Kind {
    invalidValue,   // encoding: the value cannot be written
    typeMismatch,   // decoding: a value of another type than expected
    valueNotFound,  // decoding: an array ended early
    keyNotFound,    // decoding: a required key is missing
    dataCorrupted,  // decoding: not a property list, or a value out of range
  };

  PropertyListError(Kind kind, std::string codingPath, std::string debugDescription)
      : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(debugDescription)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& codingPath() const noexcept { return codingPath_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string codingPath_;
  std::string description_;
};

std::string_view toString(PropertyListError::Kind kind);

}  // namespace zentrel

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace zentrel {

/// A participant's server-assigned id (`Participant::Sid`). Compared and
/// hashed by its text; its description is the text itself.
class ParticipantSid {
 public:
  explicit ParticipantSid(std::string value) : value_(std::move(value)) {}
  const std::string& stringValue() const { return value_; }
  const std::string& description() const { return value_; }
  bool operator==(const ParticipantSid&) const = default;
  auto operator<=>(const ParticipantSid&) const = default;

 private:
  std::string value_;
};

/// A participant's identity (`Participant::Identity`), as its token names
/// it. Built from a text; compared and hashed by it.
class ParticipantIdentity {
 public:
  ParticipantIdentity(std::string value) : value_(std::move(value)) {}  // NOLINT: a text is an identity
  ParticipantIdentity(const char* value) : value_(value) {}             // NOLINT
  const std::string& stringValue() const { return value_; }
  const std::string& description() const { return value_; }
  bool operator==(const ParticipantIdentity&) const = default;
  auto operator<=>(const ParticipantIdentity&) const = default;

 private:
  std::string value_;
};

}  // namespace zentrel

/// \cond
template <>
struct std::hash<zentrel::ParticipantSid> {
  std::size_t operator()(const zentrel::ParticipantSid& sid) const noexcept {
    return std::hash<std::string>{}(sid.stringValue());
  }
};
/// \endcond

/// \cond
template <>
struct std::hash<zentrel::ParticipantIdentity> {
  std::size_t operator()(const zentrel::ParticipantIdentity& identity) const noexcept {
    return std::hash<std::string>{}(identity.stringValue());
  }
};
/// \endcond

#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace zentrel {

/// A path that fits a Unix-domain socket address: at most 103 bytes of
/// UTF-8, so that it and its terminating zero fit the platform's 104.
class SocketPath {
 public:
  static constexpr std::size_t maxLength = 103;

  /// The path unchanged, or none (logged at error level as "Invalid socket
  /// path: " + path) when its UTF-8 encoding is 104 bytes or more.
  static std::optional<SocketPath> create(std::string path);

  const std::string& path() const noexcept { return path_; }

  bool operator==(const SocketPath&) const = default;

 private:
  explicit SocketPath(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace zentrel

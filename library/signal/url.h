#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrel {

/// The parts of an absolute URL ("scheme://[userinfo@]host[:port][/path][?query][#fragment]"),
/// kept in their percent-encoded form.
struct Url {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // IPv6 literals without brackets
  std::optional<std::uint16_t> port;
  std::string path;  // "" or starting with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  /// Splits `text`; none when it is not an absolute URL with a host, or
  /// holds spaces or control characters.
  static std::optional<Url> parse(std::string_view text);

  /// The URL composed again.
  std::string toString() const;

  /// The port, or the scheme's default (80 for ws/http, 443 for wss/https).
  std::uint16_t effectivePort() const;
  /// Path and query as sent in a request line ("/" when the path is empty).
  std::string target() const;
  /// The host as written in a Host header (bracketed IPv6, port when given).
  std::string hostHeader() const;
  bool isIpAddress() const;
  /// Whether the host names this machine's loopback: "localhost" (any case,
  /// with or without the root's dot), 127.0.0.0/8, ::1, or 127.0.0.0/8
  /// mapped into IPv6.
  bool isLoopbackHost() const;

  /// Replaces the query with these items, each name and value percent-encoded.
  void setQueryItems(const std::vector<std::pair<std::string, std::string>>& items);
  /// The query's items, percent-decoded ('+' stays '+').
  std::vector<std::pair<std::string, std::string>> queryItems() const;

  static std::string percentEncode(std::string_view text);
  static std::string percentDecode(std::string_view text);

  bool operator==(const Url&) const = default;
};

}  // namespace zentrel

#pragma once

#include <string>
#include <string_view>

namespace zentrel {

/// Keeps secrets out of log lines and error texts.
class Redaction {
 public:
  /// What a secret is replaced with.
  static constexpr std::string_view placeholder = "<redacted>";

  /// `url` with its user-info ("user:password@") and the value of every
  /// "access_token" query item replaced by the placeholder. Other text is
  /// left as it is.
  static std::string url(std::string_view url);

  /// A session description with the value of every "a=ice-pwd:" line
  /// replaced by the placeholder.
  static std::string sdp(std::string_view sdp);

  /// `text` with every occurrence of `secret` (and of its percent-encoded
  /// form) replaced by the placeholder. An empty secret changes nothing.
  static std::string secret(std::string_view text, std::string_view secret);
};

}  // namespace zentrel

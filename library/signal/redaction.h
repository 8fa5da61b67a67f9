#pragma once

#include <string>
#include <string_view>

namespace zentrel {

/// Keeps secrets out of log lines and error texts.
class Redaction {
 public:
  /// What a secret is replaced with.
  static constexpr std::string_view placeholder = "<redacted>";

  /// `url` with the value of every "access_token" query item replaced by
  /// the placeholder. Other text is left as it is.
  static std::string url(std::string_view url);

  /// `text` with every occurrence of `secret` (and of its percent-encoded
  /// form) replaced by the placeholder. An empty secret changes nothing.
  static std::string secret(std::string_view text, std::string_view secret);
};

}  // namespace zentrel

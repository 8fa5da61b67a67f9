#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zentrel::server {

/// What a participant may do in its room.
struct RoomGrant {
  std::string room;
  bool roomJoin = true;
  bool canPublish = true;
  bool canSubscribe = true;
  bool canPublishData = true;
  bool canUpdateMetadata = true;
  bool hidden = false;

  bool operator==(const RoomGrant&) const = default;
};

/// The claims of an access token: who the bearer is, where it may go and
/// for how long.
struct AccessTokenClaims {
  std::string apiKey;    // "iss"
  std::string identity;  // "sub"
  std::string name;
  std::string metadata;
  RoomGrant grant;
  std::int64_t notBefore = 0;  // seconds since the Unix epoch
  std::int64_t expiresAt = 0;

  bool operator==(const AccessTokenClaims&) const = default;
};

/// A token that does not verify; `what()` is a text safe to show to the
/// client (it never quotes the token or the secret).
class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Access tokens are JSON Web Tokens signed with HMAC-SHA256 under the API
/// secret; the API key travels as the issuer.
class AccessToken {
 public:
  static std::string mint(const AccessTokenClaims& claims, std::string_view apiSecret);

  /// Checks the structure, the algorithm (only HS256), the issuer (through
  /// `secretForKey`, none for an unknown key), the signature, the validity
  /// window at `now` (seconds since the Unix epoch, with `leeway` seconds of
  /// clock difference) and that the token names an identity and a room it
  /// may join. Throws `TokenError`.
  static AccessTokenClaims verify(std::string_view token,
                                  const std::function<std::optional<std::string>(std::string_view)>& secretForKey,
                                  std::int64_t now, std::int64_t leeway = 10);

  static std::int64_t nowSeconds();
};

}  // namespace zentrel::server

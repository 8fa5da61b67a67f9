/*
 * Mints access tokens and checks that verification returns the same claims or refuses with the
 * expected error text. Verification gets the token, a function that finds the secret for an API
 * key, and the current time, so the tests need neither a key store nor a real clock. Broken tokens
 * come from minting altered claims or from swapping one part of a good token.
 */
#include "server/access_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zentrel::server {
namespace {

// A fixed present: times in these tests are offsets from it, so results do not depend on when they
// run.
constexpr std::int64_t kNow = 1'800'000'000;

// Valid from 10 s before `kNow` until an hour after it. The quotes in name and metadata must
// survive JSON escaping on the way through the token.
AccessTokenClaims sampleClaims() {
  AccessTokenClaims claims;
  claims.apiKey = "key";
  claims.identity = "alice";
  claims.name = "Alice \"A\" Smith";
  claims.metadata = "{\"role\":\"host\"}";
  claims.grant.room = "room-1";
  claims.grant.canPublish = false;
  claims.grant.hidden = true;
  claims.notBefore = kNow - 10;
  claims.expiresAt = kNow + 3600;
  return claims;
}

// Knows one key; for others the empty optional leads to the "unknown API key" error.
std::optional<std::string> secrets(std::string_view key) {
  if (key == "key") return std::string("secret");
  return std::nullopt;
}

// Replaces one part of a token ("header.payload.signature") by the
// encoding of `json`.
std::string withPart(const std::string& token, int part, const std::string& json) {
  // The URL-safe base64 alphabet, with '-' and '_' as its last two characters.
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : json) {
    // Bits enter at the low end and leave six at a time from the top. "alg" gives 24, 22, 49, 39,
    // which is "YWxn". At most 4 bits stay over between bytes, so old bits shifted out of the 32
    // are no longer needed.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      encoded.push_back(alphabet[(buffer >> bits) & 63]);
    }
  }
  // The 2 or 4 bits left are filled with zeros on the right and no '=' is added: "a" becomes "YQ".
  if (bits > 0) encoded.push_back(alphabet[(buffer << (6 - bits)) & 63]);
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  std::string parts[3] = {token.substr(0, first), token.substr(first + 1, second - first - 1),
                          token.substr(second + 1)};
  // `part` must be 0, 1 or 2. The signature is not computed again, so a changed header or payload
  // no longer matches it.
  parts[part] = encoded;
  return parts[0] + "." + parts[1] + "." + parts[2];
}

TEST(AccessTokenTest, MintedTokenVerifiesWithEveryClaim) {
  const AccessTokenClaims claims = sampleClaims();
  const std::string token = AccessToken::mint(claims, "secret");
  EXPECT_EQ(AccessToken::verify(token, secrets, kNow), claims);
}

TEST(AccessTokenTest, RefusesTokensThatDoNotVerify) {
  const AccessTokenClaims claims = sampleClaims();
  const std::string good = AccessToken::mint(claims, "secret");

  // Each variant spoils one claim, so the error can come from one check alone. The 60 s offsets
  // must stay larger than the default leeway of `verify`.
  AccessTokenClaims expired = claims;
  expired.expiresAt = kNow - 60;
  AccessTokenClaims early = claims;
  early.notBefore = kNow + 60;
  AccessTokenClaims otherKey = claims;
  otherKey.apiKey = "other";
  AccessTokenClaims noRoom = claims;
  noRoom.grant.room.clear();
  AccessTokenClaims noJoin = claims;
  noJoin.grant.roomJoin = false;
  AccessTokenClaims noIdentity = claims;
  noIdentity.identity.clear();

  struct Case {
    const char* name;
    std::string token;
    std::string error;
  };
  // The swapped headers break the signature too, yet the algorithm error is expected, so the
  // algorithm has to be checked before the signature.
  const Case cases[] = {
      {"empty", "", "invalid token: missing"},
      {"two parts", "abc.def", "invalid token: malformed"},
      {"four parts", good + ".x", "invalid token: malformed"},
      {"not base64", "a*b.c.d", "invalid token: malformed"},
      {"wrong secret", AccessToken::mint(claims, "guess"), "invalid token: signature mismatch"},
      {"payload changed",
       withPart(good, 1, R"({"iss":"key","sub":"mallory","exp":1900000000,"room":{"name":"room-1","join":true}})"),
       "invalid token: signature mismatch"},
      {"alg none", withPart(good, 0, R"({"alg":"none","typ":"JWT"})"), "invalid token: unsupported algorithm"},
      {"alg HS512", withPart(good, 0, R"({"alg":"HS512","typ":"JWT"})"), "invalid token: unsupported algorithm"},
      {"header not JSON", withPart(good, 0, "alg"), "invalid token: malformed"},
      {"unknown key", AccessToken::mint(otherKey, "secret"), "invalid token: unknown API key"},
      {"expired", AccessToken::mint(expired, "secret"), "invalid token: expired"},
      {"not valid yet", AccessToken::mint(early, "secret"), "invalid token: not valid yet"},
      {"no identity", AccessToken::mint(noIdentity, "secret"), "invalid token: no identity"},
      {"no room", AccessToken::mint(noRoom, "secret"), "invalid token: no permission to join a room"},
      {"no join", AccessToken::mint(noJoin, "secret"), "invalid token: no permission to join a room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      AccessToken::verify(c.token, secrets, kNow);
      ADD_FAILURE() << "accepted";
    } catch (const TokenError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(AccessTokenTest, ValidityWindowAllowsClockLeeway) {
  AccessTokenClaims claims = sampleClaims();
  // The window is inside out on purpose, so one token tests both ends: a leeway of 10 stretches it
  // to `kNow` - 5 through `kNow` + 5, which contains `kNow`; with 0 both ends exclude it.
  claims.expiresAt = kNow - 5;
  claims.notBefore = kNow + 5;
  const std::string token = AccessToken::mint(claims, "secret");
  EXPECT_NO_THROW(AccessToken::verify(token, secrets, kNow, 10));
  EXPECT_THROW(AccessToken::verify(token, secrets, kNow, 0), TokenError);
}

}  // namespace
}  // namespace zentrel::server

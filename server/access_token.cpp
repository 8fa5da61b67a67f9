/*
 * Turns a set of claims into a signed three-part token and back. Minting writes the header and
 * payload JSON by hand, encodes both as unpadded base64url and appends an HMAC-SHA256 over the two
 * joined by a dot. Verifying runs in a fixed order: split, decode, check the algorithm, find the
 * secret for the claimed issuer, compare the signature, and only then read the identity, the times
 * and the room grant. Refusals are thrown as TokenError, and no state is kept between calls.
 */
#include "server/access_token.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cmath>

#include "server/server_limits.h"

namespace zentrel::server {
namespace {

// A character's position is its 6-bit value, and the encoder and the decoder both work from this
// one table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters; one byte left over becomes two and two become three, with no
// "=" padding. "Man" gives the values 19, 22, 5, 46, hence "TWFu"; "M" alone gives 19 and 16,
// hence "TQ".
std::string base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    const std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == data.size()) {
    const std::uint32_t n =
        (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// The strict inverse of base64UrlEncode(): padding or any other character outside the alphabet
// gives none. So does "TR", whose last four bits are 0001, so that one byte string has only one
// accepted spelling.
std::optional<std::string> base64UrlDecode(std::string_view text) {
  std::array<int, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  // One character beyond a multiple of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = values[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Used bits are not masked off: they move up and out of the 32-bit buffer, and at most the
    // lowest 12 are still needed.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero (a canonical encoding).
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Returns the 32 raw digest bytes, not hex; they may include zero bytes, hence the explicit
// length.
std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u00";
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Needs `out` to hold an opened object already. Only a fresh object ends in "{", as a written
// value ends in a quote, a letter or a digit, so the last character tells whether a comma is due.
void appendField(std::string& out, std::string_view key, std::string_view value) {
  if (out.back() != '{') out.push_back(',');
  appendJsonString(out, key);
  out.push_back(':');
  appendJsonString(out, value);
}

void appendField(std::string& out, std::string_view key, bool value) {
  if (out.back() != '{') out.push_back(',');
  appendJsonString(out, key);
  out += value ? ":true" : ":false";
}

void appendField(std::string& out, std::string_view key, std::int64_t value) {
  if (out.back() != '{') out.push_back(',');
  appendJsonString(out, key);
  out += ":" + std::to_string(value);
}

// A Struct accepts only a JSON object at the top level, and holds its numbers as doubles.
google::protobuf::Struct parseObject(std::string_view json) {
  google::protobuf::Struct object;
  const auto status =
      google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(json.data(), json.size()), &object);
  if (!status.ok()) throw TokenError("invalid token: malformed");
  return object;
}

// The pointer refers into `object` and is good only while that lives unchanged.
const google::protobuf::Value* field(const google::protobuf::Struct& object, const std::string& key) {
  auto it = object.fields().find(key);
  return it == object.fields().end() ? nullptr : &it->second;
}

// An absent claim and a null one both read as empty, so callers that require a value test for
// emptiness.
std::string stringField(const google::protobuf::Struct& object, const std::string& key) {
  const auto* value = field(object, key);
  if (!value || value->kind_case() == google::protobuf::Value::kNullValue) return {};
  if (value->kind_case() != google::protobuf::Value::kStringValue) throw TokenError("invalid token: malformed claims");
  return value->string_value();
}

// The fallback is for an absent claim only; an explicit null throws, unlike in stringField().
bool boolField(const google::protobuf::Struct& object, const std::string& key, bool fallback) {
  const auto* value = field(object, key);
  if (!value) return fallback;
  if (value->kind_case() != google::protobuf::Value::kBoolValue) throw TokenError("invalid token: malformed claims");
  return value->bool_value();
}

std::int64_t timeField(const google::protobuf::Struct& object, const std::string& key) {
  const auto* value = field(object, key);
  if (!value) return 0;
  if (value->kind_case() != google::protobuf::Value::kNumberValue) throw TokenError("invalid token: malformed claims");
  const double number = value->number_value();
  // Checked before the cast, because converting a double outside the integer's range is undefined.
  // The bound also leaves ample room for adding a leeway later.
  if (!std::isfinite(number) || number < 0 || number > 1e15) throw TokenError("invalid token: malformed claims");
  return static_cast<std::int64_t>(number);
}

}  // namespace

std::int64_t AccessToken::nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Empty or zero optional claims are left out and read back as the same defaults. The grant's flags
// are written even when false, since verify() takes an absent "canPublish" as true.
std::string AccessToken::mint(const AccessTokenClaims& claims, std::string_view apiSecret) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  std::string payload = "{";
  appendField(payload, "iss", claims.apiKey);
  appendField(payload, "sub", claims.identity);
  if (!claims.name.empty()) appendField(payload, "name", claims.name);
  if (!claims.metadata.empty()) appendField(payload, "metadata", claims.metadata);
  if (claims.notBefore != 0) appendField(payload, "nbf", claims.notBefore);
  appendField(payload, "exp", claims.expiresAt);
  std::string grant = "{";
  appendField(grant, "name", claims.grant.room);
  appendField(grant, "join", claims.grant.roomJoin);
  appendField(grant, "canPublish", claims.grant.canPublish);
  appendField(grant, "canSubscribe", claims.grant.canSubscribe);
  appendField(grant, "canPublishData", claims.grant.canPublishData);
  appendField(grant, "canUpdateMetadata", claims.grant.canUpdateMetadata);
  appendField(grant, "hidden", claims.grant.hidden);
  grant += "}";
  // The grant is spliced in as raw JSON; appendField() would quote it into a string.
  payload += ",\"room\":" + grant + "}";
  // The signature covers the encoded text, so a verifier can hash what it received without
  // rebuilding the JSON.
  const std::string signingInput = base64UrlEncode(header) + "." + base64UrlEncode(payload);
  return signingInput + "." + base64UrlEncode(hmacSha256(apiSecret, signingInput));
}

AccessTokenClaims AccessToken::verify(std::string_view token,
                                      const std::function<std::optional<std::string>(std::string_view)>& secretForKey,
                                      std::int64_t now, std::int64_t leeway) {
  if (token.empty()) throw TokenError("invalid token: missing");
  // Tested before decoding, so the length bounds the work spent on a token.
  if (token.size() > kMaxTokenBytes) throw TokenError("invalid token: too long");
  const auto firstDot = token.find('.');
  const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) {
    throw TokenError("invalid token: malformed");
  }
  const auto header = base64UrlDecode(token.substr(0, firstDot));
  const auto payload = base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
  const auto signature = base64UrlDecode(token.substr(secondDot + 1));
  if (!header || !payload || !signature) throw TokenError("invalid token: malformed");

  const auto headerObject = parseObject(*header);
  // Only the one algorithm we sign with: never "none", never a choice left
  // to whoever made the token.
  if (stringField(headerObject, "alg") != "HS256") throw TokenError("invalid token: unsupported algorithm");

  const auto claimsObject = parseObject(*payload);
  AccessTokenClaims claims;
  // Read ahead of the signature check because it selects the secret; the other claims wait until
  // the signature matches.
  claims.apiKey = stringField(claimsObject, "iss");
  const auto secret = secretForKey(claims.apiKey);
  if (!secret) throw TokenError("invalid token: unknown API key");
  const std::string expected = hmacSha256(*secret, token.substr(0, secondDot));
  // CRYPTO_memcmp takes the same time wherever the bytes differ. It needs equal lengths, hence the
  // size test first.
  if (expected.size() != signature->size() || CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0) {
    throw TokenError("invalid token: signature mismatch");
  }

  claims.identity = stringField(claimsObject, "sub");
  claims.name = stringField(claimsObject, "name");
  claims.metadata = stringField(claimsObject, "metadata");
  claims.notBefore = timeField(claimsObject, "nbf");
  claims.expiresAt = timeField(claimsObject, "exp");
  if (claims.expiresAt == 0) throw TokenError("invalid token: no expiry");
  // The leeway widens both ends: with 10 seconds, an expiry of 1000 still passes at 1010 and fails
  // at 1011, and a start of 1000 passes from 990.
  if (now > claims.expiresAt + leeway) throw TokenError("invalid token: expired");
  if (claims.notBefore != 0 && now + leeway < claims.notBefore) throw TokenError("invalid token: not valid yet");
  if (claims.identity.empty()) throw TokenError("invalid token: no identity");

  const auto* grant = field(claimsObject, "room");
  if (!grant || grant->kind_case() != google::protobuf::Value::kStructValue) {
    throw TokenError("invalid token: no room grant");
  }
  const auto& grantObject = grant->struct_value();
  claims.grant.room = stringField(grantObject, "name");
  // Joining must be granted explicitly, while the four "can" flags default to true: a grant of
  // just a name and "join" may publish and subscribe.
  claims.grant.roomJoin = boolField(grantObject, "join", false);
  claims.grant.canPublish = boolField(grantObject, "canPublish", true);
  claims.grant.canSubscribe = boolField(grantObject, "canSubscribe", true);
  claims.grant.canPublishData = boolField(grantObject, "canPublishData", true);
  claims.grant.canUpdateMetadata = boolField(grantObject, "canUpdateMetadata", true);
  claims.grant.hidden = boolField(grantObject, "hidden", false);
  if (claims.grant.room.empty() || !claims.grant.roomJoin)
    throw TokenError("invalid token: no permission to join a room");
  return claims;
}

}  // namespace zentrel::server

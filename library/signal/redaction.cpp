/*
 * Replaces secrets in copies of texts with a fixed placeholder, editing the copy in place. After a
 * replacement the scanning loops go on behind the placeholder, because the text length has changed
 * and old positions no longer hold.
 */
#include "signal/redaction.h"

#include "signal/url.h"

namespace zentrel {
namespace {

void replaceAll(std::string& text, std::string_view what) {
  // An empty text matches at every position, so the loop would not end.
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), Redaction::placeholder);
    // Without the skip, a secret such as "red" would be found again inside "<redacted>" for ever.
    pos += Redaction::placeholder.size();
  }
}

}  // namespace

std::string Redaction::url(std::string_view url) {
  static constexpr std::string_view key = "access_token=";
  std::string out(url);
  // The authority runs from "//" to the first '/', '?' or '#'; user-info is
  // whatever precedes its last '@'.
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const std::size_t authority = scheme + 3;
    std::size_t authorityEnd = out.find_first_of("/?#", authority);
    if (authorityEnd == std::string::npos) authorityEnd = out.size();
    const auto at = out.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= authority && at < authorityEnd) {
      out.replace(authority, at - authority, placeholder);
    }
  }
  // Searched only now, because the replacement above may have moved the query.
  const auto queryStart = out.find('?');
  if (queryStart == std::string::npos) return out;
  std::size_t pos = queryStart + 1;
  while (pos < out.size()) {
    if (out[pos] == '#') break;
    std::size_t end = out.find_first_of("&#", pos);
    if (end == std::string::npos) end = out.size();
    // Compared only at the start of an item, so "my_access_token=x" stays; in
    // "?a=1&access_token=abc&b=2" only abc is replaced.
    if (out.compare(pos, key.size(), key) == 0) {
      const std::size_t valueStart = pos + key.size();
      out.replace(valueStart, end - valueStart, placeholder);
      end = valueStart + placeholder.size();
    }
    if (end >= out.size() || out[end] == '#') break;
    pos = end + 1;
  }
  return out;
}

std::string Redaction::sdp(std::string_view sdp) {
  static constexpr std::string_view key = "a=ice-pwd:";
  std::string out(sdp);
  std::size_t pos = 0;
  while ((pos = out.find(key, pos)) != std::string::npos) {
    // Only at the start of a line.
    if (pos != 0 && out[pos - 1] != '\n') {
      pos += key.size();
      continue;
    }
    const std::size_t valueStart = pos + key.size();
    // Stops at CR or LF, so the line ending survives.
    std::size_t end = out.find_first_of("\r\n", valueStart);
    if (end == std::string::npos) end = out.size();
    out.replace(valueStart, end - valueStart, placeholder);
    pos = valueStart + placeholder.size();
  }
  return out;
}

std::string Redaction::secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  replaceAll(out, secret);
  // The secret may also stand in the text as part of a URL, where its escaped form can differ from
  // the raw one.
  const std::string encoded = Url::percentEncode(secret);
  if (encoded != secret) replaceAll(out, encoded);
  return out;
}

}  // namespace zentrel

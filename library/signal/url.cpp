/*
 * Splits absolute URLs into parts, composes them again and answers questions about the host.
 * Parsing leaves the parts percent-encoded; decoding happens only when query items are read, and
 * encoding only when they are set. The text for the Host header and the request line is derived
 * from the same fields, so a changed field shows up there too. Only parsing validates: fields
 * assigned directly are taken as they are.
 */
#include "signal/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zentrel {
namespace {

bool isSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::nullopt;
  }
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!isSchemeChar(c)) return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // colon is not 0, so the scheme has a first character here.
  if (!std::isalpha(static_cast<unsigned char>(url.scheme.front()))) return std::nullopt;

  std::string_view rest = text.substr(colon + 3);
  // The fragment is cut first, then the query, since '?' may occur in a fragment and '/' in both:
  // "/a#b?c" has the fragment "b?c" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.path = std::string(rest.substr(slash));

  // The last '@' splits, so "a@b@host" gives the userinfo "a@b" and the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, url.host.c_str(), &address) != 1) return std::nullopt;
  } else {
    // An IPv6 address without brackets fails: "::1" splits at its first colon and leaves an empty
    // host.
    const auto portColon = authority.find(':');
    url.host = std::string(authority.substr(0, portColon));
    if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
    for (char c : url.host) {
      if (!(isUnreserved(c) || c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
            c == '*' || c == '+' || c == ',' || c == ';' || c == '=')) {
        return std::nullopt;
      }
    }
  }
  if (url.host.empty()) return std::nullopt;
  // "host:" parses with no port. from_chars takes digits only and must reach the end, so "80x" and
  // "+80" fail, as does 65536.
  if (!portText.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc() || end != portText.data() + portText.size() || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

std::string Url::toString() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += hostHeader();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::uint16_t Url::effectivePort() const {
  if (port) return *port;
  return (scheme == "wss" || scheme == "https") ? 443 : 80;
}

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::hostHeader() const {
  // After parse only an IPv6 literal holds a colon, so "::1" with port 8080 gives "[::1]:8080". A
  // port that was written out is kept even when it is the scheme's default.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Url::isIpAddress() const {
  in6_addr v6{};
  in_addr v4{};
  // Only full dotted IPv4 counts here; "127.1" does not, though isLoopbackHost accepts it.
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

bool Url::isLoopbackHost() const {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (lower == "localhost" || lower == "localhost.") return true;
  // inet_aton takes the short and numeric forms the resolver also takes
  // ("127.1", "2130706433").
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void Url::setQueryItems(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    // Each item adds at least "=", so out is empty only before the first.
    if (!out.empty()) out += "&";
    out += percentEncode(name) + "=" + percentEncode(value);
  }
  query = std::move(out);
}

std::vector<std::pair<std::string, std::string>> Url::queryItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  if (!query || query->empty()) return items;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    const auto eq = item.find('=');
    std::string name = percentDecode(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percentDecode(item.substr(eq + 1));
    // Empty items are dropped and only the first '=' splits: "a=1&&b&c=d=e" gives (a, 1), (b,
    // empty) and (c, "d=e").
    if (!item.empty()) items.emplace_back(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return items;
}

std::string Url::percentEncode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else {
      const auto u = static_cast<unsigned char>(c);
      // A space, 0x20, becomes "%20"; multi-byte UTF-8 is escaped byte by byte.
      out.push_back('%');
      out.push_back(digits[u >> 4]);
      out.push_back(digits[u & 0x0F]);
    }
  }
  return out;
}

std::string Url::percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it stays as it is; "%2F" gives 2 * 16 + 15 = 47, '/'.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace zentrel

/*
 * Converts the application's ICE server list into the URI form webrtcbin takes: one STUN server
 * and a list of TURN servers with the credentials inside the URI. URLs that cannot be used are
 * collected as skipped instead of failing the whole conversion.
 */
#include "engine/gst/gst_ice_servers.h"

#include <cctype>
#include <cstdio>

namespace zentrel::rtc::gst {

namespace {

// Percent-encodes everything but RFC 3986 unreserved characters, so a
// credential holding ':', '@' or '/' cannot break the URI.
std::string escapeUserInfo(const std::string& text) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values, which bytes of UTF-8 text can be.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for '%', two hex digits and the terminator: ':' becomes "%3A".
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

// "host", "host:port", "[v6]:port", with an optional "?query".
struct HostPart {
  std::string hostPort;
  std::string query;
};

HostPart splitQuery(const std::string& rest) {
  const auto q = rest.find('?');
  if (q == std::string::npos) return {rest, ""};
  // The query keeps its '?', so it can be appended as it is.
  return {rest.substr(0, q), rest.substr(q)};
}

bool hasPort(const std::string& hostPort) {
  const auto bracket = hostPort.rfind(']');
  const auto colon = hostPort.rfind(':');
  // Colons inside brackets belong to an IPv6 address: "[v6]" has no port, "[v6]:3478" has one.
  return colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
}

}  // namespace

GstIceServers toGstIceServers(const std::vector<IceServer>& servers) {
  GstIceServers result;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const auto colon = url.find(':');
      const std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
      std::string rest = colon == std::string::npos ? "" : url.substr(colon + 1);
      // Tolerate "stun://host" as well as "stun:host".
      if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
      HostPart part = splitQuery(rest);
      // Also catches a URL without a colon, whose scheme and rest are both empty.
      if (part.hostPort.empty()) {
        result.skipped.push_back(url);
        continue;
      }
      if (scheme == "stun" || scheme == "stuns") {
        // There is room for one STUN server, so the first usable one wins.
        if (result.stunServer) {
          result.skipped.push_back(url);
          continue;
        }
        const std::string port = hasPort(part.hostPort) ? "" : ":3478";
        result.stunServer = "stun://" + part.hostPort + port;
      } else if (scheme == "turn" || scheme == "turns") {
        // An empty credential is accepted, an empty username is not.
        if (!server.username || !server.credential || server.username->empty()) {
          result.skipped.push_back(url);
          continue;
        }
        const std::string port = hasPort(part.hostPort) ? "" : (scheme == "turns" ? ":5349" : ":3478");
        result.turnServers.push_back(scheme + "://" + escapeUserInfo(*server.username) + ":" +
                                     escapeUserInfo(*server.credential) + "@" + part.hostPort + port + part.query);
      } else {
        result.skipped.push_back(url);
      }
    }
  }
  return result;
}

}  // namespace zentrel::rtc::gst

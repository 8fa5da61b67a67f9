#pragma once

#include "engine/ice_server.h"

#include <optional>
#include <string>
#include <vector>

namespace zentrel::rtc::gst {

/// ICE servers in the URI forms webrtcbin takes: one STUN server
/// ("stun://host:port") and any number of TURN servers
/// ("turn://user:password@host:port?transport=udp", "turns://...").
struct GstIceServers {
  std::optional<std::string> stunServer;
  std::vector<std::string> turnServers;
  /// URLs that could not be used, for the log (never with credentials).
  std::vector<std::string> skipped;

  bool operator==(const GstIceServers&) const = default;
};

/// webrtcbin keeps one STUN server: the first STUN URL wins. TURN URLs need
/// a username and a credential; the credentials are percent-encoded.
GstIceServers toGstIceServers(const std::vector<IceServer>& servers);

}  // namespace zentrel::rtc::gst

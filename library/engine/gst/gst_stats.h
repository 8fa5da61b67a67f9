#pragma once

#include "engine/data_channel.h"
#include "engine/stats_report.h"

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentrel::rtc::gst {

/// What the engine's own wrappers count, which webrtcbin 1.22 reports wrongly
/// (its peer-connection data-channel counts stay 0) or not at all (no
/// "data-channel" objects).
struct OwnStats {
  struct Channel {
    std::int32_t id = -1;
    std::string label;
    std::string protocol;
    DataChannelState state = DataChannelState::connecting;
    bool wasOpened = false;
    std::uint64_t messagesSent = 0;
    std::uint64_t bytesSent = 0;
    std::uint64_t messagesReceived = 0;
    std::uint64_t bytesReceived = 0;
  };
  std::vector<Channel> channels;
  std::uint32_t channelsOpened = 0;
  std::uint32_t channelsClosed = 0;
};

/// Turns a "get-stats" reply into a report: W3C type names, W3C member names
/// (webrtcbin writes "packets-lost" for "packetsLost"), time stamps in
/// microseconds since the Unix epoch (webrtcbin gives milliseconds of the
/// monotonic clock), nested GStreamer-only structures dropped, and the
/// data-channel figures replaced by `own`.
StatsReport normaliseStats(const GstStructure* reply, const OwnStats& own);

/// "packets-lost" -> "packetsLost".
std::string camelCaseKey(const std::string& key);

}  // namespace zentrel::rtc::gst

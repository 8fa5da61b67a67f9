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

/// The two clocks at one moment: webrtcbin stamps its statistics with
/// milliseconds of the monotonic clock, reports carry microseconds since
/// the Unix epoch.
struct StatsClock {
  double realNowUs = 0;
  double monotonicNowUs = 0;

  static StatsClock now();
  double toEpochUs(double monotonicMs) const { return realNowUs - (monotonicNowUs - monotonicMs * 1000.0); }
};

/// What the engine knows of one sender's or receiver's streams beyond
/// webrtcbin's report: which SSRCs are its own (one per simulcast layer),
/// their rids, and the frame counters our media paths keep.
struct StreamView {
  enum class Direction { send, receive };
  struct Layer {
    std::string rid;  // empty for a stream of one layer
    std::uint32_t ssrc = 0;
    // A sender's layer.
    std::optional<bool> active;
    std::optional<std::uint64_t> framesEncoded;
    std::optional<std::uint64_t> keyFramesEncoded;
    // A receiver's stream.
    std::optional<std::uint64_t> framesReceived;
    std::optional<std::uint64_t> framesDecoded;
    // Both: the size encoded or last decoded, when known.
    std::optional<std::uint32_t> frameWidth;
    std::optional<std::uint32_t> frameHeight;

    bool operator==(const Layer&) const = default;
  };

  Direction direction = Direction::send;
  std::optional<std::string> mid;
  std::optional<std::string> trackId;
  std::vector<Layer> layers;

  bool operator==(const StreamView&) const = default;
};

/// Turns a "get-stats" reply into a report: W3C type names, W3C member names
/// (webrtcbin writes "packets-lost" for "packetsLost"), time stamps in
/// microseconds since the Unix epoch (webrtcbin gives milliseconds of the
/// monotonic clock), nested GStreamer-only structures dropped, candidate ids
/// that name their own side, and the data-channel figures replaced by `own`.
StatsReport normaliseStats(const GstStructure* reply, const OwnStats& own, const StatsClock& clock = StatsClock::now());

/// The report of one sender's or receiver's streams, from a "get-stats"
/// reply of the whole connection (webrtcbin's per-pad selection does not
/// know a simulcast pad's SSRCs): one outbound-rtp (send) or inbound-rtp
/// (receive) record per layer of `view`, completed with what the view
/// knows (rid, mid, track, frame counters), the remote records of those
/// SSRCs, and the records they refer to (codec, transport, candidate pair,
/// candidates, certificates). Records of other streams, and webrtcbin's
/// records of SSRCs that send no media (the RTCP-only source of a
/// receiver), are left out.
StatsReport normaliseStreamStats(const GstStructure* reply, const StreamView& view,
                                 const StatsClock& clock = StatsClock::now());

/// "packets-lost" -> "packetsLost".
std::string camelCaseKey(const std::string& key);

}  // namespace zentrel::rtc::gst

#pragma once

#include "signal/session_description.h"

#include <gst/webrtc/rtcsessiondescription.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel::rtc::gst {

/// A new engine description (owned by the caller); throws
/// `ZentrelError(webRTC)` when the SDP text does not parse.
GstWebRTCSessionDescription* toGstDescription(const SessionDescription& description);
SessionDescription fromGstDescription(const GstWebRTCSessionDescription& description);

/// The "a=mid" of the m-line at `index`, if there is one.
std::optional<std::string> midOfMLine(const GstSDPMessage& sdp, unsigned index);
/// What a remote m-line says about the media it will send.
struct RemoteMediaLine {
  std::string mid;
  /// The id of the rid header extension, 0 when not negotiated.
  int ridExtensionId = 0;
  /// The id of the mid header extension, 0 when not negotiated.
  int midExtensionId = 0;
  /// From "a=msid:<stream> <track>".
  std::string streamId;
  std::string trackId;

  bool operator==(const RemoteMediaLine&) const = default;
};
std::vector<RemoteMediaLine> remoteMediaLines(const std::string& sdp);

/// The index of the m-line whose "a=mid" is `mid`.
std::optional<unsigned> mLineOfMid(const GstSDPMessage& sdp, const std::string& mid);

/// Whether `id` can stand in an "a=msid" line: printable, without spaces.
bool isMsidToken(std::string_view id);
/// Has webrtcbin write "a=msid:<streamId> <trackId>" on the m-line whose
/// transceiver takes `caps` as codec preferences: it writes a caps field
/// "a-<name>" as the attribute "a=<name>". "-" is the stream of a track in
/// none.
void setMediaStreamId(GstCaps* caps, const std::string& streamId, const std::string& trackId);

/// A description webrtcbin made, as this engine hands it out:
/// - the "a=ssrc:<n> msid:" lines, which name webrtcbin's transceiver, say
///   what the m-line's own "a=msid" says, or go when it has none;
/// - "a=msid" only on lines that send, and "a=msid-semantic: WMS" at
///   session level naming their streams ("*" when none is named);
/// - no "transport-cc" feedback on a line without the transport-wide
///   sequence number extension, which that feedback needs: webrtcbin
///   offers the one without the other.
/// Any line order, CRLF or LF; the result has CRLF.
std::string finishLocalDescription(std::string_view sdp);

}  // namespace zentrel::rtc::gst

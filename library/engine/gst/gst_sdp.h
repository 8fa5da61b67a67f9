#pragma once

#include "signal/session_description.h"

#include <gst/webrtc/rtcsessiondescription.h>

#include <optional>
#include <string>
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

}  // namespace zentrel::rtc::gst

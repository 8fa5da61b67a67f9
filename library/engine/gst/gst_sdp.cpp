/*
 * Converts session descriptions between the library's type and GStreamer's, and looks up m-lines
 * by index or mid. Parsed GstSDPMessage objects serve those lookups, while remoteMediaLines()
 * scans the raw text itself for the few attributes the receiving side needs.
 */
#include "engine/gst/gst_sdp.h"

#include <zentrel/errors.h>

#include <cstdlib>
#include <sstream>

namespace zentrel::rtc::gst {

namespace {

GstWebRTCSDPType toGstType(SessionDescription::Type type) {
  switch (type) {
    case SessionDescription::Type::offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SessionDescription::Type::prAnswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SessionDescription::Type::answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SessionDescription::Type::rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  // Reached just for a value outside the enum; the switch covers every named one.
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

SessionDescription::Type fromGstType(GstWebRTCSDPType type) {
  switch (type) {
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return SessionDescription::Type::prAnswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER: return SessionDescription::Type::answer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return SessionDescription::Type::rollback;
    case GST_WEBRTC_SDP_TYPE_OFFER:
    default: return SessionDescription::Type::offer;
  }
}

}  // namespace

GstWebRTCSessionDescription* toGstDescription(const SessionDescription& description) {
  GstSDPMessage* sdp = nullptr;
  // A failed parse can still leave a message behind, so it is freed before throwing.
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    throw ZentrelError(ZentrelErrorType::webRTC, "Failed to parse the session description");
  }
  // Takes ownership of the message.
  return gst_webrtc_session_description_new(toGstType(description.type), sdp);
}

SessionDescription fromGstDescription(const GstWebRTCSessionDescription& description) {
  SessionDescription result;
  result.type = fromGstType(description.type);
  if (description.sdp) {
    // The text is newly allocated and may be null; g_free accepts null.
    gchar* text = gst_sdp_message_as_text(description.sdp);
    result.sdp = text ? text : "";
    g_free(text);
  }
  return result;
}

std::optional<std::string> midOfMLine(const GstSDPMessage& sdp, unsigned index) {
  if (index >= gst_sdp_message_medias_len(&sdp)) return std::nullopt;
  const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, index);
  const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
  if (!mid) return std::nullopt;
  return std::string(mid);
}

std::optional<unsigned> mLineOfMid(const GstSDPMessage& sdp, const std::string& mid) {
  const unsigned count = gst_sdp_message_medias_len(&sdp);
  for (unsigned i = 0; i < count; ++i) {
    // Compares an optional with a string: a line without a mid never matches, not even an empty
    // mid.
    if (midOfMLine(sdp, i) == mid) return i;
  }
  return std::nullopt;
}

// Returns one entry per m-line in SDP order, so an entry's position is the m-line index.
// Attributes that are absent keep their defaults of 0 or empty.
std::vector<RemoteMediaLine> remoteMediaLines(const std::string& sdp) {
  std::vector<RemoteMediaLine> lines;
  std::istringstream text(sdp);
  std::string line;
  while (std::getline(text, line)) {
    // SDP lines end in CRLF and getline strips just the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      lines.emplace_back();
      continue;
    }
    // Session-level lines before the first m-line belong to no entry and are skipped.
    if (lines.empty()) continue;
    RemoteMediaLine& media = lines.back();
    if (line.rfind("a=mid:", 0) == 0) {
      media.mid = line.substr(6);
    } else if (line.rfind("a=extmap:", 0) == 0) {
      // a=extmap:<id>[/<direction>] <uri> ...
      std::istringstream fields(line.substr(9));
      std::string id;
      std::string uri;
      fields >> id >> uri;
      if (uri == "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id") {
        // atoi stops at the first non-digit, so an id with a direction such as "4/recvonly" gives
        // 4.
        media.ridExtensionId = std::atoi(id.c_str());
      } else if (uri == "urn:ietf:params:rtp-hdrext:sdes:mid") {
        media.midExtensionId = std::atoi(id.c_str());
      }
    } else if (line.rfind("a=msid:", 0) == 0) {
      std::istringstream fields(line.substr(7));
      // With a stream but no track on the line, trackId stays empty.
      fields >> media.streamId >> media.trackId;
    }
  }
  return lines;
}

}  // namespace zentrel::rtc::gst

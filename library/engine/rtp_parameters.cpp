/*
 * Gives media types and directions their lower-case SDP words and builds MIME names from them; the
 * returned views point at string literals, so they never dangle.
 */
#include "engine/rtp_parameters.h"

namespace zentrel::rtc {

std::string_view toString(MediaType type) {
  switch (type) {
    case MediaType::audio: return "audio";
    case MediaType::video: return "video";
    case MediaType::data: return "data";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "unknown";
}

std::string_view toString(RtpTransceiverDirection direction) {
  switch (direction) {
    case RtpTransceiverDirection::sendRecv: return "sendrecv";
    case RtpTransceiverDirection::sendOnly: return "sendonly";
    case RtpTransceiverDirection::recvOnly: return "recvonly";
    case RtpTransceiverDirection::inactive: return "inactive";
    case RtpTransceiverDirection::stopped: return "stopped";
  }
  return "unknown";
}

std::string RtpCodecCapability::mimeType() const {
  return std::string(toString(kind)) + "/" + name;
}

}  // namespace zentrel::rtc

/*
 * Converts session descriptions between the engine's text form and GStreamer's parsed one, and
 * reads or rewrites SDP line by line. The parsed-message helpers look up m-lines by index or mid,
 * while the text helpers split the SDP at each "m=" line and treat what follows as that line's
 * section. For outgoing text, a first pass over a section gathers its facts and a second pass
 * edits its lines by them, since a deciding line may come after the ones it affects. No state is
 * kept between calls.
 */
#include "engine/gst/gst_sdp.h"

#include <zentrel/errors.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace zentrel::rtc::gst {

namespace {

GstWebRTCSDPType toGstType(SessionDescription::Type type) {
  switch (type) {
    case SessionDescription::Type::offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case SessionDescription::Type::prAnswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case SessionDescription::Type::answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case SessionDescription::Type::rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

// A value outside the known four maps to offer, as it does in the other direction.
SessionDescription::Type fromGstType(GstWebRTCSDPType type) {
  switch (type) {
    case GST_WEBRTC_SDP_TYPE_PRANSWER: return SessionDescription::Type::prAnswer;
    case GST_WEBRTC_SDP_TYPE_ANSWER: return SessionDescription::Type::answer;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK: return SessionDescription::Type::rollback;
    case GST_WEBRTC_SDP_TYPE_OFFER:
    default: return SessionDescription::Type::offer;
  }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Splits on runs of spaces and tabs, so no word is empty. The words are views into `text` and are
// valid only while its storage lives.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// What one m-line section says about its msid and feedback.
struct SectionFacts {
  // A section without a direction attribute is sendrecv by SDP's default, so sending holds until a
  // line says otherwise.
  bool sending = true;
  bool transportWideCc = false;
  std::string streamId;  // of its first "a=msid"; empty when it has none
  std::string trackId;
};

// Reads a whole section before judging it, so attribute order does not matter. Only the first
// "a=msid" with a stream id counts; later ones are ignored.
SectionFacts factsOf(const std::vector<std::string_view>& section) {
  SectionFacts facts;
  bool portZero = false;
  bool bundleOnly = false;
  for (std::string_view line : section) {
    if (startsWith(line, "m=")) {
      auto parts = words(line.substr(2));
      // For "m=video 0 UDP/TLS/RTP/SAVPF 96" the words are "video", "0" and so on, so the port is
      // the second.
      portZero = parts.size() > 1 && parts[1] == "0";
    } else if (line == "a=recvonly" || line == "a=inactive") {
      facts.sending = false;
    } else if (line == "a=bundle-only") {
      bundleOnly = true;
    } else if (startsWith(line, "a=extmap:")) {
      auto parts = words(line.substr(9));
      // The first word is the id, perhaps with a direction as in "3/sendonly", so the URI is
      // compared with the second word alone.
      if (parts.size() > 1 && parts[1] == kTransportWideCcUri) facts.transportWideCc = true;
    } else if (startsWith(line, "a=msid:") && facts.streamId.empty()) {
      auto parts = words(line.substr(7));
      if (!parts.empty()) facts.streamId = std::string(parts[0]);
      if (parts.size() > 1) facts.trackId = std::string(parts[1]);
    }
  }
  // Port 0 rejects a line unless it rides on the bundle's transport.
  if (portZero && !bundleOnly) facts.sending = false;
  return facts;
}

}  // namespace

GstWebRTCSessionDescription* toGstDescription(const SessionDescription& description) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    // A failed parse can still leave a message behind, which nobody else would free.
    if (sdp) gst_sdp_message_free(sdp);
    throw ZentrelError(ZentrelErrorType::webRTC, "Failed to parse the session description");
  }
  // Takes ownership of the message.
  return gst_webrtc_session_description_new(toGstType(description.type), sdp);
}

// A description without a message gives empty text. The text GStreamer returns is a fresh
// allocation, so it is copied and then freed here.
SessionDescription fromGstDescription(const GstWebRTCSessionDescription& description) {
  SessionDescription result;
  result.type = fromGstType(description.type);
  if (description.sdp) {
    gchar* text = gst_sdp_message_as_text(description.sdp);
    result.sdp = text ? text : "";
    g_free(text);
  }
  return result;
}

std::optional<std::string> midOfMLine(const GstSDPMessage& sdp, unsigned index) {
  // The bound is checked first, so callers may pass an index beyond the last m-line and get
  // nullopt.
  if (index >= gst_sdp_message_medias_len(&sdp)) return std::nullopt;
  const GstSDPMedia* media = gst_sdp_message_get_media(&sdp, index);
  const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
  if (!mid) return std::nullopt;
  return std::string(mid);
}

std::optional<unsigned> mLineOfMid(const GstSDPMessage& sdp, const std::string& mid) {
  const unsigned count = gst_sdp_message_medias_len(&sdp);
  for (unsigned i = 0; i < count; ++i) {
    // An m-line without a mid yields nullopt, which compares unequal to every string, even an
    // empty `mid`. With duplicate mids the lowest index is returned.
    if (midOfMLine(sdp, i) == mid) return i;
  }
  return std::nullopt;
}

bool isMsidToken(std::string_view id) {
  // Bytes of 0x80 and up fail whether char is signed or not: as negative values they are not above
  // ' ', as positive ones they are not below 0x7f.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Edits `caps` in place, so they must be writable. Each structure gets the field, because each one
// is an alternative codec; empty caps stay unchanged and carry no msid.
void setMediaStreamId(GstCaps* caps, const std::string& streamId, const std::string& trackId) {
  const std::string value = (streamId.empty() ? std::string("-") : streamId) + " " + trackId;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    gst_structure_set(gst_caps_get_structure(caps, i), "a-msid", G_TYPE_STRING, value.c_str(), nullptr);
  }
}

// Works on views into `sdp` until the output is assembled. The media part is built first, because
// the session part's msid-semantic line depends on the streams found there.
std::string finishLocalDescription(std::string_view sdp) {
  // The session part, then one section per m-line.
  std::vector<std::vector<std::string_view>> sections(1);
  std::size_t position = 0;
  while (position < sdp.size()) {
    std::size_t end = sdp.find('\n', position);
    // A last line without a newline still counts; `position` then passes the end and stops the
    // loop.
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(position, end - position);
    position = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The "m=" line itself goes into the section it opens, where factsOf looks for its port.
    if (startsWith(line, "m=")) sections.emplace_back();
    sections.back().push_back(line);
  }

  std::vector<std::string> streams;  // named by sending lines, in line order
  bool anyMsid = false;
  std::string media;
  for (std::size_t i = 1; i < sections.size(); ++i) {
    const SectionFacts facts = factsOf(sections[i]);
    const bool named = facts.sending && !facts.streamId.empty();
    if (named) {
      anyMsid = true;
      // "-" means no stream, so it sets `anyMsid` without being listed. Two lines in stream "s1"
      // list it once; if "-" is all there is, the session line ends in "*".
      if (facts.streamId != "-" && std::find(streams.begin(), streams.end(), facts.streamId) == streams.end()) {
        streams.push_back(facts.streamId);
      }
    }
    for (std::string_view line : sections[i]) {
      if (startsWith(line, "a=msid:")) {
        if (!facts.sending) continue;
      } else if (startsWith(line, "a=ssrc:")) {
        // a=ssrc:<ssrc> <attribute>[:<value>]
        auto parts = words(line.substr(7));
        // With "a=msid:s1 t1" in the section, "a=ssrc:1234 msid:x y" becomes "a=ssrc:1234 msid:s1
        // t1". Other ssrc attributes, such as cname, fall through and are copied as they are.
        if (parts.size() > 1 && startsWith(parts[1], "msid:")) {
          if (!named) continue;
          media += "a=ssrc:" + std::string(parts[0]) + " msid:" + facts.streamId;
          if (!facts.trackId.empty()) media += " " + facts.trackId;
          media += "\r\n";
          continue;
        }
      } else if (startsWith(line, "a=rtcp-fb:") && !facts.transportWideCc) {
        auto parts = words(line.substr(10));
        // In "a=rtcp-fb:96 transport-cc" the first word is the payload type and the second the
        // feedback. Other feedback, such as "nack pli", is kept.
        if (parts.size() > 1 && parts[1] == "transport-cc") continue;
      }
      media += std::string(line) + "\r\n";
    }
  }

  std::string out;
  for (std::string_view line : sections[0]) {
    // An existing semantic line is dropped, as a new one is written below when a sending line has
    // an msid.
    if (startsWith(line, "a=msid-semantic")) continue;
    out += std::string(line) + "\r\n";
  }
  if (anyMsid) {
    // Session attributes close the session part.
    out += "a=msid-semantic: WMS";
    if (streams.empty()) out += " *";
    for (const auto& stream : streams) out += " " + stream;
    out += "\r\n";
  }
  return out + media;
}

// Gives one entry per "m=" line, rejected ones included, so a position in the result is also the
// m-line index. Attributes before the first "m=" belong to the session and are skipped.
std::vector<RemoteMediaLine> remoteMediaLines(const std::string& sdp) {
  std::vector<RemoteMediaLine> lines;
  std::istringstream text(sdp);
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      lines.emplace_back();
      continue;
    }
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
        // atoi stops at the slash, so "3/sendonly" gives 3. Text without a leading number gives 0,
        // which reads as not negotiated.
        media.ridExtensionId = std::atoi(id.c_str());
      } else if (uri == "urn:ietf:params:rtp-hdrext:sdes:mid") {
        media.midExtensionId = std::atoi(id.c_str());
      }
    } else if (line.rfind("a=msid:", 0) == 0) {
      std::istringstream fields(line.substr(7));
      fields >> media.streamId >> media.trackId;
      // "-": a track in no stream.
      if (media.streamId == "-") media.streamId.clear();
    }
  }
  return lines;
}

}  // namespace zentrel::rtc::gst

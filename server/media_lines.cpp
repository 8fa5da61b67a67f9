/*
 * Reads a session description in one pass into a list with one entry per m-line. Each m= line
 * opens an entry and the a= lines after it fill the newest one, so attributes ahead of the first
 * m= are ignored. What depends on several lines, such as a rejected port or conflicting track
 * names, is settled once the last line is read. A separate helper joins a media kind and codec
 * name into a mime type.
 */
#include "server/media_lines.h"

#include <algorithm>
#include <cctype>

namespace zentrel::server {
namespace {

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Trailing spaces leave an empty run, which is not a word. The views point into text and must
    // not outlive it.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<MediaLine> parseMediaLines(std::string_view sdp) {
  std::vector<MediaLine> lines;
  // Port 0 rejects a line, unless the line rides on the bundle's transport
  // ("a=bundle-only", as offers write every bundled line but the first).
  std::vector<bool> portZero;
  // These vectors grow together with lines, one element per m-line, so back() and index i refer to
  // the same m-line in all of them.
  std::vector<bool> bundleOnly;
  std::vector<bool> msidSeen;
  std::string firstPayload;  // of the current m-line
  std::size_t position = 0;
  while (position < sdp.size()) {
    std::size_t end = sdp.find('\n', position);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(position, end - position);
    position = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (startsWith(line, "m=")) {
      // m=<kind> <port> <proto> <formats...>
      auto parts = words(line.substr(2));
      MediaLine media;
      if (!parts.empty()) media.kind = std::string(parts[0]);
      portZero.push_back(parts.size() > 1 && parts[1] == "0");
      bundleOnly.push_back(false);
      msidSeen.push_back(false);
      firstPayload = parts.size() > 3 ? std::string(parts[3]) : std::string();
      lines.push_back(std::move(media));
      continue;
    }
    if (lines.empty() || !startsWith(line, "a=")) continue;
    MediaLine& media = lines.back();
    std::string_view attribute = line.substr(2);
    if (startsWith(attribute, "mid:")) {
      media.mid = std::string(attribute.substr(4));
    } else if (startsWith(attribute, "msid:")) {
      // One a=msid per stream the track is in; all name the same track.
      auto parts = words(attribute.substr(5));
      const std::string track = parts.size() > 1 ? std::string(parts[1]) : std::string();
      if (!msidSeen.back()) {
        msidSeen.back() = true;
        if (!parts.empty()) media.streamId = std::string(parts[0]);
        media.trackId = track;
      } else if (track != media.trackId) {
        media.msidConflict = true;
      }
    } else if (attribute == "bundle-only") {
      bundleOnly.back() = true;
    } else if (attribute == "inactive" || attribute == "recvonly") {
      media.sending = false;
    } else if (startsWith(attribute, "rid:")) {
      auto parts = words(attribute.substr(4));
      if (parts.size() > 1 && parts[1] == "send") media.sendRids.emplace_back(parts[0]);
    } else if (startsWith(attribute, "rtpmap:") && media.codec.empty()) {
      // a=rtpmap:<pt> <name>/<clock>[/<channels>]
      auto parts = words(attribute.substr(7));
      // With formats 111 63, only the rtpmap for 111 matches, and opus/48000/2 is cut to opus. An
      // m-line without formats leaves firstPayload empty, which no word equals.
      if (parts.size() > 1 && parts[0] == firstPayload) {
        media.codec = std::string(parts[1].substr(0, parts[1].find('/')));
      }
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Has to wait for the end, because a=bundle-only comes after the m= line that carries the
    // port.
    if (portZero[i] && !bundleOnly[i]) lines[i].sending = false;
    // Cleared only now, since the first track name is what later a=msid lines are compared with.
    if (lines[i].msidConflict) lines[i].trackId.clear();
  }
  return lines;
}

std::string mimeType(const std::string& kind, const std::string& codec) {
  std::string name = codec;
  // Audio names are conventionally lower case ("audio/opus"), video upper
  // case ("video/VP8").
  std::transform(name.begin(), name.end(), name.begin(), [&](unsigned char c) {
    // Kinds other than audio get upper case. The unsigned char parameter matters: a negative char
    // passed to std::tolower or std::toupper is undefined behaviour.
    return static_cast<char>(kind == "audio" ? std::tolower(c) : std::toupper(c));
  });
  return kind + "/" + name;
}

}  // namespace zentrel::server

#pragma once

// Session descriptions as the tests read them, independently of the code
// that writes them: the session part and each m-line's attributes.

#include <string>
#include <string_view>
#include <vector>

namespace zentrel::test {

struct SdpSection {
  std::string kind;  // "audio", "video", "application"; empty for the session part
  std::vector<std::string> attributes;  // each "a=" line without the "a="

  /// The values of attribute `name`, in order ("msid" gives "stream track").
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    const std::string prefix = std::string(name) + ":";
    for (const auto& attribute : attributes) {
      if (attribute.rfind(prefix, 0) == 0) out.push_back(attribute.substr(prefix.size()));
    }
    return out;
  }
  /// The values of "a=ssrc:<n> <name>:<value>" lines, in order.
  std::vector<std::string> ssrcValues(std::string_view name) const {
    std::vector<std::string> out;
    const std::string key = " " + std::string(name) + ":";
    for (const auto& value : values("ssrc")) {
      const auto at = value.find(key);
      if (at != std::string::npos && value.find(' ') == at) out.push_back(value.substr(at + key.size()));
    }
    return out;
  }
  bool has(std::string_view attribute) const {
    for (const auto& a : attributes) {
      if (a == attribute) return true;
    }
    return false;
  }
  bool offersTransportCc() const {
    for (const auto& value : values("rtcp-fb")) {
      if (value.find(" transport-cc") != std::string::npos) return true;
    }
    return false;
  }
  bool hasTransportWideCcExtension() const {
    for (const auto& value : values("extmap")) {
      if (value.find("transport-wide-cc") != std::string::npos) return true;
    }
    return false;
  }
};

/// The session part first, then one section per m-line; CRLF or LF.
inline std::vector<SdpSection> sdpSections(std::string_view sdp) {
  std::vector<SdpSection> sections(1);
  std::size_t position = 0;
  while (position < sdp.size()) {
    std::size_t end = sdp.find('\n', position);
    if (end == std::string_view::npos) end = sdp.size();
    std::string line(sdp.substr(position, end - position));
    position = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) {
      sections.emplace_back();
      sections.back().kind = line.substr(2, line.find(' ') - 2);
    } else if (line.rfind("a=", 0) == 0) {
      sections.back().attributes.push_back(line.substr(2));
    }
  }
  return sections;
}

}  // namespace zentrel::test

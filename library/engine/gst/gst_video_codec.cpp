#include "engine/gst/gst_video_codec.h"

#include <gst/gst.h>

#include <strings.h>

#include <cstring>

#include <vector>

namespace zentrel::rtc::gst {

namespace {

struct Candidate {
  const char* name;
  std::vector<const char*> encoders;  // the first installed one is used
  const char* payloader;
  const char* depayloader;
  std::vector<const char*> decoders;
  bool simulcast;
  // Must not be null: elementsOf reads its first character, and an empty string means the chain
  // has no parser.
  const char* parser = "";
};

// openh264 first: x264enc comes only with the "ugly" plugin set. AV1 has
// encoders here but no RTP payloader in GStreamer 1.22, so it is not
// offered until one is installed. VP9 sends one spatial layer.
const std::vector<Candidate>& candidates() {
  // Never destroyed: streams a connection receives while the process ends
  // still look their codec up here.
  static const auto* const all = new std::vector<Candidate>{
      {"VP8", {"vp8enc"}, "rtpvp8pay", "rtpvp8depay", {"vp8dec"}, true},
      {"H264", {"openh264enc", "x264enc"}, "rtph264pay", "rtph264depay", {"openh264dec", "avdec_h264"}, true, "h264parse"},
      {"VP9", {"vp9enc"}, "rtpvp9pay", "rtpvp9depay", {"vp9dec"}, false},
      {"AV1", {"av1enc", "rav1enc", "svtav1enc"}, "rtpav1pay", "rtpav1depay", {"av1dec", "dav1ddec"}, false},
  };
  return *all;
}

const char* firstOf(const std::vector<const char*>& names, const std::function<bool(const char*)>& exists) {
  for (const char* name : names) {
    if (exists(name)) return name;
  }
  return nullptr;
}

std::optional<VideoCodecElements> elementsOf(const Candidate& candidate,
                                             const std::function<bool(const char*)>& exists) {
  const char* encoder = firstOf(candidate.encoders, exists);
  const char* decoder = firstOf(candidate.decoders, exists);
  // Alternatives exist only for encoder and decoder. With just x264enc and avdec_h264 present,
  // H264 gets that pair; with no decoder at all it gets nothing, even if the caller only wants to
  // send.
  if (!encoder || !decoder || !exists(candidate.payloader) || !exists(candidate.depayloader)) return std::nullopt;
  if (*candidate.parser && !exists(candidate.parser)) return std::nullopt;
  return VideoCodecElements{candidate.name, encoder, candidate.payloader, candidate.depayloader, decoder,
                            candidate.parser, candidate.simulcast};
}

}  // namespace

bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  // The find call returned a reference of its own.
  gst_object_unref(factory);
  return true;
}

std::optional<VideoCodecElements> videoCodecElements(std::string_view name,
                                                     const std::function<bool(const char*)>& exists) {
  for (const Candidate& candidate : candidates()) {
    // Lengths are compared first because a string_view need not end in a zero, and because "VP"
    // would otherwise match "VP8" over its two characters.
    if (name.size() == std::strlen(candidate.name) &&
        strncasecmp(name.data(), candidate.name, name.size()) == 0) {
      return elementsOf(candidate, exists);
    }
  }
  return std::nullopt;
}

RtpCapabilities installedVideoCodecs(const std::function<bool(const char*)>& exists) {
  RtpCapabilities capabilities;
  for (const Candidate& candidate : candidates()) {
    if (!elementsOf(candidate, exists)) continue;
    RtpCodecCapability codec;
    codec.name = candidate.name;
    codec.kind = MediaType::video;
    codec.clockRate = 90000;
    capabilities.codecs.push_back(std::move(codec));
  }
  return capabilities;
}

}  // namespace zentrel::rtc::gst

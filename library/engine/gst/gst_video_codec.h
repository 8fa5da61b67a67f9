#pragma once

#include "engine/rtp_parameters.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zentrel::rtc::gst {

/// The GStreamer elements that carry one video codec end to end.
struct VideoCodecElements {
  std::string name;  // the RTP encoding name: "VP8", "H264", "VP9"
  std::string encoder;
  std::string payloader;
  std::string depayloader;
  std::string decoder;
  /// Put between depayloader and decoder when the decoder needs the
  /// stream's parameters spelled out; empty when none is needed.
  std::string parser;
  /// Whether a sender may use several encodings (one encoder per layer).
  bool simulcast = false;
};

/// Whether an element factory of that name is installed.
bool hasElement(const char* name);

/// The elements for a codec, picked among those that `exists`; none when a
/// link of the chain is missing. The name is matched without case.
std::optional<VideoCodecElements> videoCodecElements(std::string_view name,
                                                     const std::function<bool(const char*)>& exists = hasElement);

/// Every codec whose whole chain exists, in the order this engine prefers.
RtpCapabilities installedVideoCodecs(const std::function<bool(const char*)>& exists = hasElement);

}  // namespace zentrel::rtc::gst

#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zentrel::rtc {

/// Whether an RTP payload of `encodingName` ("VP8", "VP9", "H264") is the
/// first packet of a keyframe: where a receiver can start decoding, and so
/// where a forwarder may switch a receiver over to another stream. Reads
/// only the payload's own headers, and never past `size`; a payload too
/// short or malformed is no start. For other codecs (audio) every packet is
/// a start.
bool startsKeyFrame(std::string_view encodingName, const std::uint8_t* payload, std::size_t size);

}  // namespace zentrel::rtc

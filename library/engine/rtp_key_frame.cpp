#include "engine/rtp_key_frame.h"

namespace zentrel::rtc {

namespace {

// VP8 payload descriptor, then the frame's own first byte.
bool vp8StartsKeyFrame(const std::uint8_t* p, std::size_t size) {
  if (size < 1) return false;
  const bool extended = (p[0] & 0x80) != 0;
  const bool start = (p[0] & 0x10) != 0;
  const int partition = p[0] & 0x07;
  if (!start || partition != 0) return false;
  std::size_t at = 1;
  if (extended) {
    if (size < at + 1) return false;
    const std::uint8_t x = p[at++];
    if (x & 0x80) {  // picture id, 7 or 15 bits
      if (size < at + 1) return false;
      at += (p[at] & 0x80) ? 2 : 1;
    }
    if (x & 0x40) ++at;           // TL0PICIDX
    if (x & (0x20 | 0x10)) ++at;  // TID and KEYIDX share a byte
  }
  // The frame tag's P bit: 0 for a keyframe.
  return size > at && (p[at] & 0x01) == 0;
}

// VP9 payload descriptor: the start of a picture that no other predicts
// from, on its lowest spatial layer.
bool vp9StartsKeyFrame(const std::uint8_t* p, std::size_t size) {
  if (size < 1) return false;
  const bool predicted = (p[0] & 0x40) != 0;
  const bool layered = (p[0] & 0x20) != 0;
  const bool begins = (p[0] & 0x08) != 0;
  if (predicted || !begins) return false;
  if (!layered) return true;
  std::size_t at = 1;
  if (p[0] & 0x80) {  // picture id
    if (size < at + 1) return false;
    at += (p[at] & 0x80) ? 2 : 1;
  }
  if (size < at + 1) return false;
  return ((p[at] >> 1) & 0x07) == 0;  // spatial layer 0
}

bool h264KeyUnit(std::uint8_t type) { return type == 5 || type == 7; }  // IDR slice, or the SPS before it

bool h264StartsKeyFrame(const std::uint8_t* p, std::size_t size) {
  if (size < 1) return false;
  const std::uint8_t type = p[0] & 0x1f;
  if (type >= 1 && type <= 23) return h264KeyUnit(type);
  if (type == 24) {  // STAP-A: sizes and units
    for (std::size_t at = 1; at + 2 < size;) {
      const std::size_t length = (std::size_t{p[at]} << 8) | p[at + 1];
      if (length == 0 || at + 2 + length > size) return false;
      if (h264KeyUnit(p[at + 2] & 0x1f)) return true;
      at += 2 + length;
    }
    return false;
  }
  if (type == 28) {  // FU-A: the unit's first fragment
    return size >= 2 && (p[1] & 0x80) != 0 && h264KeyUnit(p[1] & 0x1f);
  }
  return false;
}

}  // namespace

bool startsKeyFrame(std::string_view encodingName, const std::uint8_t* payload, std::size_t size) {
  if (!payload) return false;
  if (encodingName == "VP8") return vp8StartsKeyFrame(payload, size);
  if (encodingName == "VP9") return vp9StartsKeyFrame(payload, size);
  if (encodingName == "H264") return h264StartsKeyFrame(payload, size);
  return true;
}

}  // namespace zentrel::rtc

/*
 * Reads RTP headers and rewrites packets for forwarding. Parsing yields two offsets, the end of
 * the CSRC list and the start of the payload, and the size and write functions cut out what lies
 * between. Both need the header parsed from the same data and size, as they check no bounds
 * themselves.
 */
#include "engine/rtp_header.h"

#include <cstring>

namespace zentrel::rtc {

namespace {

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void write32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

std::optional<RtpHeader> parseRtpHeader(const std::uint8_t* data, std::size_t size) {
  if (!data || size < 12 || (data[0] >> 6) != 2) return std::nullopt;
  RtpHeader header;
  header.marker = (data[1] & 0x80) != 0;
  header.payloadType = data[1] & 0x7f;
  header.sequenceNumber = read16(data + 2);
  header.timestamp = read32(data + 4);
  header.ssrc = read32(data + 8);
  header.headerSize = 12 + 4u * (data[0] & 0x0f);
  header.payloadOffset = header.headerSize;
  if ((data[0] & 0x10) != 0) {
    // Its profile (2 bytes), its length in words (2), then the words.
    if (size < header.payloadOffset + 4) return std::nullopt;
    // With two CSRCs and a one-word extension, headerSize is 12 + 8 = 20 and payloadOffset 20 + 4
    // + 4 = 28, so 100 bytes are forwarded as 92.
    header.payloadOffset += 4 + 4u * read16(data + header.payloadOffset + 2);
  }
  // Catches a CSRC list or extension overrunning the packet; equality passes as an empty payload.
  if (size < header.payloadOffset) return std::nullopt;
  return header;
}

std::size_t forwardedRtpPacketSize(const RtpHeader& header, std::size_t size) {
  return header.headerSize + (size - header.payloadOffset);
}

void writeForwardedRtpPacket(const std::uint8_t* data, std::size_t size, const RtpHeader& header,
                             std::uint8_t payloadType, std::uint16_t sequenceNumber, std::uint32_t timestamp,
                             std::uint32_t ssrc, std::uint8_t* out) {
  std::memcpy(out, data, header.headerSize);
  std::memcpy(out + header.headerSize, data + header.payloadOffset, size - header.payloadOffset);
  // Left set, this bit would make a receiver read the first payload bytes as an extension header.
  out[0] &= static_cast<std::uint8_t>(~0x10);  // extension stripped
  out[1] = static_cast<std::uint8_t>((data[1] & 0x80) | (payloadType & 0x7f));
  write16(out + 2, sequenceNumber);
  write32(out + 4, timestamp);
  write32(out + 8, ssrc);
}

}  // namespace zentrel::rtc

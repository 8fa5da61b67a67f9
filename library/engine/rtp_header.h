#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zentrel::rtc {

/// The fixed header of an RTP packet, and where its payload begins.
struct RtpHeader {
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequenceNumber = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  /// The fixed header and its CSRC list: what is left of the header once
  /// its extension is stripped.
  std::size_t headerSize = 0;
  /// Past the header extension, when there is one. Padding, if any, is part
  /// of the payload.
  std::size_t payloadOffset = 0;

  bool hasExtension() const { return payloadOffset > headerSize; }
  bool operator==(const RtpHeader&) const = default;
};

/// Reads the header of an RTP packet of `size` bytes, never past its end.
/// None for a packet too short for its header, CSRC list or extension, or
/// of a version other than 2.
std::optional<RtpHeader> parseRtpHeader(const std::uint8_t* data, std::size_t size);

/// The size of `header`'s packet as `writeForwardedRtpPacket` writes it.
std::size_t forwardedRtpPacketSize(const RtpHeader& header, std::size_t size);

/// Writes the packet (`data`, `size`, read as `header`) as a forwarder sends
/// it on: the header extension stripped, the payload type, sequence number,
/// timestamp and SSRC replaced, the marker, CSRC list and payload kept.
/// `out` holds `forwardedRtpPacketSize(header, size)` bytes.
void writeForwardedRtpPacket(const std::uint8_t* data, std::size_t size, const RtpHeader& header,
                             std::uint8_t payloadType, std::uint16_t sequenceNumber, std::uint32_t timestamp,
                             std::uint32_t ssrc, std::uint8_t* out);

}  // namespace zentrel::rtc

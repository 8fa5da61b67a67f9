#pragma once

#include <cstddef>
#include <cstdint>

namespace zentrel::rtc {

/// Takes the raw RTP packets (header and payload, never decoded) of a
/// received stream, for a connection that forwards them.
class RtpPacketSink {
 public:
  virtual ~RtpPacketSink() = default;
  /// One packet as it arrived. Runs on an engine streaming thread: copy
  /// what is needed and return at once, never block.
  virtual void receiveRtpPacket(const std::uint8_t* data, std::size_t size) = 0;
};

}  // namespace zentrel::rtc

#pragma once

#include "engine/media_stream_track.h"
#include "engine/rtp_packet_sink.h"
#include "engine/rtp_transceiver.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zentrel::rtc {

/// The codec of a forwarded stream, as its m-line offers it.
struct ForwardedCodec {
  MediaType kind = MediaType::video;
  std::string encodingName;  // "VP8", "OPUS"
  int clockRate = 90000;
  int channels = 0;  // audio only

  bool operator==(const ForwardedCodec&) const = default;
};

/// A send-only m-line fed with packets someone else encoded. Each packet
/// leaves under this sender's own SSRC, payload type, sequence numbers and
/// timestamps, so that the receiving peer sees one continuous stream also
/// when the source stream changes (another simulcast layer, another SSRC
/// after a pause). Header extensions are stripped: their ids belong to the
/// source's negotiation.
class RtpForwardingSender : public RtpPacketSink {
 public:
  /// The transceiver of its m-line; its mid is known once negotiated.
  virtual std::shared_ptr<RtpTransceiver> transceiver() const = 0;
  virtual std::uint32_t ssrc() const = 0;
  virtual int payloadType() const = 0;
  virtual const ForwardedCodec& codec() const = 0;
  /// Runs for every keyframe request (PLI, FIR) of the receiving peer, on an
  /// engine streaming thread: post and return.
  virtual void setOnKeyFrameRequest(std::function<void()> onRequest) = 0;
  virtual std::uint64_t packetsSent() const = 0;
  /// Moves the receiving peer to the source stream `ssrc` (another
  /// simulcast layer), which the caller now also hands to this sender: its
  /// packets take over at the start of its next keyframe, and the current
  /// source's go on until then, so the peer never gets a frame it cannot
  /// decode. If the current source sends nothing for a second meanwhile,
  /// the new one takes over at once. The first source a sender receives
  /// starts at once.
  virtual void switchSource(std::uint32_t ssrc) = 0;
  /// The source stream forwarded now; 0 before the first packet.
  virtual std::uint32_t sourceSsrc() const = 0;
  virtual std::uint64_t keyFrameRequests() const = 0;
  /// The receiving peer has applied a description naming this sender's
  /// SSRC: packets flow from now on. Before, they are dropped: a webrtcbin
  /// peer meeting an SSRC its description does not name cannot place the
  /// stream (GStreamer 1.22 crashes on it), and a reused line's transport
  /// is already up when its new sender starts.
  virtual void markAnnounced() = 0;
  virtual bool isAnnounced() const = 0;
  /// Whether it is sending (false once stopped).
  virtual bool isActive() const = 0;
  /// Stops sending: packets are dropped from now on. With `deactivateLine`
  /// the m-line goes inactive with the next negotiation (which the caller
  /// starts) and is never used again: a webrtcbin 1.22 peer cannot bring an
  /// inactive line back ("transceiver direction changes are not
  /// implemented"). Without, the line stays offered as sending, idle, and
  /// the next forwarding sender of its codec on the connection takes it.
  virtual void stop(bool deactivateLine) = 0;
};

}  // namespace zentrel::rtc

#pragma once

#include "engine/rtp_parameters.h"
#include "engine/rtp_receiver.h"
#include "engine/rtp_sender.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrel::rtc {

/// How a transceiver is set up when it is added.
struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::sendRecv;
  std::vector<std::string> streamIds;
  std::vector<RtpEncodingParameters> sendEncodings;

  bool operator==(const RtpTransceiverInit&) const = default;
};

/// A sender and a receiver sharing one m-line.
class RtpTransceiver {
 public:
  virtual ~RtpTransceiver() = default;

  virtual MediaType mediaType() const = 0;
  /// The m-line's media id, once a description has associated one.
  virtual std::optional<std::string> mid() const = 0;
  virtual RtpTransceiverDirection direction() const = 0;
  /// Takes effect with the next negotiation, which the caller starts.
  virtual void setDirection(RtpTransceiverDirection direction) = 0;
  /// The direction last negotiated, if any.
  virtual std::optional<RtpTransceiverDirection> currentDirection() const = 0;
  virtual std::shared_ptr<RtpSender> sender() const = 0;
  virtual std::shared_ptr<RtpReceiver> receiver() const = 0;
  /// Codecs in order of preference for the next negotiation.
  virtual void setCodecPreferences(const std::vector<RtpCodecCapability>& codecs) = 0;
};

}  // namespace zentrel::rtc

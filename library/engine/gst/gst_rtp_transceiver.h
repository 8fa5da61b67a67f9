#pragma once

#include "engine/gst/gst_ref.h"
#include "engine/gst/gst_rtp_receiver.h"
#include "engine/gst/gst_rtp_sender.h"
#include "engine/rtp_transceiver.h"

#include <gst/webrtc/rtptransceiver.h>

#include <memory>

namespace zentrel::rtc::gst {

/// The caps webrtcbin needs to put a codec into an offer.
GstCaps* codecCaps(const std::vector<RtpCodecCapability>& codecs);
/// The codec this engine offers by default for a kind (VP8, Opus).
RtpCodecCapability defaultCodec(MediaType kind);

/// A webrtcbin transceiver: an m-line's kind, direction and codec
/// preferences, with its sender and receiver.
class GstRtpTransceiver : public RtpTransceiver {
 public:
  GstRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, MediaType kind, RtpParameters parameters);
  GstRtpTransceiver(GstWebRTCRTPTransceiver* transceiver, MediaType kind, std::shared_ptr<GstRtpSender> sender);

  GstWebRTCRTPTransceiver* native() const { return transceiver_.get(); }

  MediaType mediaType() const override { return kind_; }
  std::optional<std::string> mid() const override;
  RtpTransceiverDirection direction() const override;
  /// `stopped` is refused: webrtcbin 1.22 cannot stop a transceiver (set it
  /// `inactive` and renegotiate instead).
  void setDirection(RtpTransceiverDirection direction) override;
  std::optional<RtpTransceiverDirection> currentDirection() const override;
  std::shared_ptr<RtpSender> sender() const override { return sender_; }
  std::shared_ptr<RtpReceiver> receiver() const override { return receiver_; }
  const std::shared_ptr<GstRtpSender>& gstSender() const { return sender_; }
  const std::shared_ptr<GstRtpReceiver>& gstReceiver() const { return receiver_; }
  void setCodecPreferences(const std::vector<RtpCodecCapability>& codecs) override;

 private:
  GRef<GstWebRTCRTPTransceiver> transceiver_;
  const MediaType kind_;
  const std::shared_ptr<GstRtpSender> sender_;
  const std::shared_ptr<GstRtpReceiver> receiver_;
};

GstWebRTCRTPTransceiverDirection toGstDirection(RtpTransceiverDirection direction);

}  // namespace zentrel::rtc::gst

#pragma once

#include "engine/rtp_sender.h"
#include "support/utils.h"

#include <mutex>

namespace zentrel::rtc::gst {

/// The sending half of a webrtcbin transceiver. This engine does not send
/// media tracks yet, so a sender never has a track; its parameters are kept
/// for the transceiver's next negotiation.
class GstRtpSender : public RtpSender {
 public:
  explicit GstRtpSender(RtpParameters parameters) : parameters_(std::move(parameters)) {}

  std::string senderId() const override { return id_; }
  std::shared_ptr<MediaStreamTrack> track() const override { return nullptr; }
  RtpParameters parameters() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return parameters_;
  }
  /// Throws `ZentrelError(webRTC)` for more than one encoding: webrtcbin
  /// 1.22 cannot send several simulcast encodings from one sender.
  void setParameters(const RtpParameters& parameters) override;

 private:
  const std::string id_ = makeUuid();
  mutable std::mutex mutex_;
  RtpParameters parameters_;
};

}  // namespace zentrel::rtc::gst

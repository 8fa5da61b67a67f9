#pragma once

#include "engine/rtp_receiver.h"
#include "support/utils.h"

namespace zentrel::rtc::gst {

/// The receiving half of a webrtcbin transceiver. This engine does not
/// decode received media yet, so a receiver has no track.
class GstRtpReceiver : public RtpReceiver {
 public:
  std::string receiverId() const override { return id_; }
  std::shared_ptr<MediaStreamTrack> track() const override { return nullptr; }

 private:
  const std::string id_ = makeUuid();
};

}  // namespace zentrel::rtc::gst

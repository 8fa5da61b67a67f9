#pragma once

#include "engine/gst/gst_ref.h"
#include "engine/gst/gst_rtp_transceiver.h"
#include "engine/rtp_forwarding.h"

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zentrel::rtc::gst {

class GstRtpForwardingSender;

/// One send-only m-line of a forwarding connection:
///
///   appsrc (application/x-rtp, the line's SSRC and payload type) ! webrtcbin sink_%u
///
/// The caps name the SSRC the line sends: webrtcbin offers it from them.
/// The receiving peer's keyframe requests reach the line by that SSRC from
/// the connection, which reads them from the RTCP. A line outlives the senders that use it: a
/// stopped sender's line is handed to the next sender of its codec under a
/// fresh SSRC.
class GstForwardingLine : public std::enable_shared_from_this<GstForwardingLine> {
 public:
  /// Builds the line on `webrtc`; engine queue only. Throws
  /// `ZentrelError(webRTC)` when webrtcbin refuses.
  static std::shared_ptr<GstForwardingLine> create(GstElement* pipeline, GstElement* webrtc,
                                                   const ForwardedCodec& codec, int payloadType);
  ~GstForwardingLine();
  /// Lines alive in the process.
  static int liveCount();

  const ForwardedCodec& codec() const { return codec_; }
  int payloadType() const { return payloadType_; }
  const std::shared_ptr<GstRtpTransceiver>& transceiver() const { return transceiver_; }
  GstElement* appsrc() const { return appsrc_.get(); }
  /// Whether it can take a new sender: no live sender uses it and it was
  /// never made inactive.
  bool isFree() const;
  /// Hands the line to a new sender under a fresh SSRC, offered with the
  /// "a=msid" `streamId` `trackId`; engine queue only.
  std::shared_ptr<GstRtpForwardingSender> attachSender(const std::string& streamId, const std::string& trackId);
  /// Gives the request pad back (once: later calls do nothing); engine
  /// queue only, once the pipeline is stopped.
  void release(GstElement* webrtc);

  /// Hands a keyframe request for `ssrc` to the sender using the line, if
  /// it sends that SSRC. Any thread.
  bool keyFrameRequestedForSsrc(std::uint32_t ssrc);
  /// The line stops for good: inactive from the next negotiation on.
  void retire();

 private:
  GstForwardingLine(const ForwardedCodec& codec, int payloadType);
  void applyCaps(std::uint32_t ssrc, const std::string& streamId, const std::string& trackId);

  const ForwardedCodec codec_;
  const int payloadType_;
  GRef<GstElement> appsrc_;
  GRef<GstPad> sinkPad_;  // webrtcbin's request pad
  GRef<GstPad> srcPad_;   // the appsrc's
  std::shared_ptr<GstRtpTransceiver> transceiver_;
  mutable std::mutex mutex_;
  std::weak_ptr<GstRtpForwardingSender> sender_;
  bool retired_ = false;
  bool carried_ = false;  // a sender has used it before
};

/// The bridge's far end for one receiving peer: rewrites each forwarded
/// packet onto its line's SSRC, payload type, sequence numbers and
/// timestamps and pushes it into the line's appsrc, never waiting (a slow
/// peer loses packets, it never stalls the source).
class GstRtpForwardingSender : public RtpForwardingSender {
 public:
  GstRtpForwardingSender(std::shared_ptr<GstForwardingLine> line, std::uint32_t ssrc)
      : line_(std::move(line)), ssrc_(ssrc) {}

  void receiveRtpPacket(const std::uint8_t* data, std::size_t size) override;
  std::shared_ptr<RtpTransceiver> transceiver() const override { return line_->transceiver(); }
  std::uint32_t ssrc() const override { return ssrc_; }
  int payloadType() const override { return line_->payloadType(); }
  const ForwardedCodec& codec() const override { return line_->codec(); }
  void setOnKeyFrameRequest(std::function<void()> onRequest) override;
  std::uint64_t packetsSent() const override { return packetsSent_.load(); }
  void switchSource(std::uint32_t ssrc) override;
  std::uint32_t sourceSsrc() const override;
  std::uint64_t keyFrameRequests() const override { return keyFrameRequests_.load(); }
  bool isActive() const override { return active_.load(); }
  void markAnnounced() override { announced_ = true; }
  bool isAnnounced() const override { return announced_.load(); }
  void stop(bool deactivateLine) override;

  void keyFrameRequested();

 private:
  const std::shared_ptr<GstForwardingLine> line_;
  const std::uint32_t ssrc_;
  std::atomic<bool> active_{true};
  std::atomic<bool> announced_{false};
  std::atomic<std::uint64_t> packetsSent_{0};
  std::atomic<std::uint64_t> keyFrameRequests_{0};

  mutable std::mutex mutex_;
  std::function<void()> onKeyFrameRequest_;
  // Rewriting state: the source stream now forwarded and the offsets that
  // carry its numbering on from where the previous source stopped.
  bool started_ = false;
  std::uint32_t sourceSsrc_ = 0;
  std::uint32_t nextSourceSsrc_ = 0;  // waiting for its keyframe; 0 for none
  std::chrono::steady_clock::time_point lastSourcePacketAt_;
  std::uint16_t seqOffset_ = 0;
  std::uint32_t timestampOffset_ = 0;
  std::uint16_t lastSeq_ = 0;
  std::uint32_t lastTimestamp_ = 0;
  std::chrono::steady_clock::time_point lastSentAt_;
};

}  // namespace zentrel::rtc::gst

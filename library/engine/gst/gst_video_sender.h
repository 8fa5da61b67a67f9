#pragma once

#include "engine/gst/gst_ref.h"
#include "engine/gst/gst_video_codec.h"
#include "engine/gst/gst_video_source.h"
#include "engine/rtp_sender.h"

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zentrel::rtc::gst {

class GstVideoTrack;

/// The header-extension ids this engine offers for what a sender writes.
inline constexpr int kMidExtensionId = 1;
inline constexpr int kRidExtensionId = 2;
inline constexpr const char* kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* kRidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";

/// The caps that put a codec into an offer: with several encodings, one
/// `rid` each and the simulcast line (`direction` "send" or "recv"), with
/// one, its `ssrc` when given; and the codec's format parameters unless told
/// otherwise.
GstCaps* videoOfferCaps(const VideoCodecElements& codec, int payloadType,
                        const std::vector<RtpEncodingParameters>& encodings, const char* direction,
                        std::uint32_t ssrc = 0, bool withFormatParameters = true);

/// What a video sender encodes with.
struct VideoSenderSetup {
  VideoCodecElements codec;
  int payloadType = 96;
  std::vector<RtpEncodingParameters> encodings;  // one or more; rids when several
  // The SSRC of a one-encoding sender, named in its offers; 0 for a fresh
  // one (simulcast layers are told apart by their rids).
  std::uint32_t ssrc = 0;
};

/// The media path of one video sender inside a connection's pipeline:
///
///   appsrc ! videoconvert ! tee ! (queue ! gate ! videoscale ! caps !
///   encoder ! payloader) per encoding ! rtpfunnel ! caps ! webrtcbin
///
/// Each encoding (simulcast layer) has its own encoder, a fixed SSRC, and
/// the rid and mid header extensions. The source element and each layer's
/// queue keep one frame and drop the oldest when the next step is busy;
/// every drop is counted. The gate in front of the
/// encoder pauses a layer (`isActive`) and thins it to `maxFramerate`
/// without touching the others.
class GstVideoSender : public SourceFrameSink, public std::enable_shared_from_this<GstVideoSender> {
 public:
  /// Builds the path in `pipeline` and links it to webrtcbin's `sinkPad`.
  /// Engine queue only. Throws `ZentrelError(webRTC)` when an element is
  /// missing or a link fails.
  static std::shared_ptr<GstVideoSender> create(GstElement* pipeline, GstPad* sinkPad, VideoSenderSetup setup,
                                                std::shared_ptr<GstVideoTrack> track);
  ~GstVideoSender() override;

  void pushFrame(const SourceFrame& frame) override;

  /// Applies `active`, `maxBitrateBps`, `maxFramerate` and
  /// `scaleResolutionDownBy` of each encoding, matched by position. A
  /// layer that resumes starts with a keyframe.
  void setEncodings(const std::vector<RtpEncodingParameters>& encodings);
  /// A keyframe request (PLI or FIR) for the layer sending `ssrc`; false
  /// when no layer sends it. Any thread, returns at once: the layer's next
  /// frame is encoded as a keyframe, at most one per 200 ms per layer
  /// (requests in between are served when that has passed).
  bool requestKeyFrameForSsrc(std::uint32_t ssrc);
  /// The m-line's mid, written into every packet once negotiated.
  void setMid(const std::string& mid);
  /// Stops taking frames (the track was removed or the connection closed).
  void stop();

  std::vector<SentLayer> layers() const;

  struct Layer;

 private:
  explicit GstVideoSender(VideoSenderSetup setup) : setup_(std::move(setup)) {}
  void build(GstElement* pipeline, GstPad* sinkPad);
  void resize(std::int32_t width, std::int32_t height);
  static void forceKeyFrame(Layer& layer);

  const VideoSenderSetup setup_;
  std::weak_ptr<GstVideoTrack> track_;
  GRef<GstElement> appsrc_;
  std::vector<std::shared_ptr<Layer>> layers_;
  std::atomic<bool> stopped_{false};
  // Frames handed to the source element, and those it passed on.
  std::atomic<std::uint64_t> pushed_{0};
  const std::shared_ptr<std::atomic<std::uint64_t>> sourceOut_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The size frames arrive at; layers are scaled from it.
  std::atomic<std::int32_t> baseWidth_{0};
  std::atomic<std::int32_t> baseHeight_{0};
  // The capturer's thread only.
  GstVideoInfo lastInfo_{};
  bool hasInfo_ = false;
};

}  // namespace zentrel::rtc::gst

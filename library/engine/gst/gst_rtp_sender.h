#pragma once

#include "engine/gst/gst_audio_sender.h"
#include "engine/gst/gst_ref.h"
#include "engine/gst/gst_video_sender.h"
#include "engine/rtp_sender.h"
#include "support/utils.h"

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <optional>

namespace zentrel::rtc::gst {

class GstVideoTrack;

/// What a sender's m-line names in its "a=msid".
struct SenderIdentity {
  std::string senderId;  // the track id of the "a=msid"
  std::string streamId;  // "-" for none
};

/// The sending half of a webrtcbin transceiver. A sender with a track
/// builds its media path (`GstVideoSender`) when the connection first
/// negotiates, with the codec preferred then; until then its parameters and
/// codec are only recorded.
class GstRtpSender : public RtpSender {
 public:
  explicit GstRtpSender(RtpParameters parameters) : id_(makeUuid()), parameters_(std::move(parameters)) {}
  /// A sender of `track` through webrtcbin's `sinkPad`. `identity` is what
  /// its m-line's "a=msid" names.
  GstRtpSender(RtpParameters parameters, SenderIdentity identity, std::shared_ptr<GstVideoTrack> track,
               GstPad* sinkPad, VideoSenderSetup setup);
  /// A sender of an audio track through webrtcbin's `sinkPad`, in Opus,
  /// with the SSRC its transceiver offers.
  GstRtpSender(RtpParameters parameters, SenderIdentity identity, std::shared_ptr<GstAudioTrack> track,
               GstPad* sinkPad, int payloadType, std::uint32_t ssrc);

  /// Also the track id of its m-line's "a=msid".
  std::string senderId() const override { return id_; }
  /// The stream of its m-line's "a=msid"; "-" for none.
  const std::string& streamId() const { return streamId_; }
  std::shared_ptr<MediaStreamTrack> track() const override;
  RtpParameters parameters() const override;
  /// Throws `ZentrelError(webRTC)` when the number of encodings changes
  /// on a sender with a track: layers are fixed once the track is added.
  void setParameters(const RtpParameters& parameters) override;
  std::vector<SentLayer> layers() const override;

  /// The codec the media path will use. False when the path is built
  /// already with another codec, which then stays.
  bool preferCodec(const VideoCodecElements& codec);
  /// The setup the next negotiation offers, if this sender has a track.
  std::optional<VideoSenderSetup> setup() const;
  /// Builds the media path if there is a track and none yet. Engine queue.
  void prepare(GstElement* pipeline);
  /// The built media path, if any.
  std::shared_ptr<GstVideoSender> media() const;
  std::shared_ptr<GstAudioSender> audioMedia() const;
  /// Stops sending the track; false when there was none.
  bool removeTrack();

 private:
  const std::string id_;
  const std::string streamId_ = "-";
  mutable std::mutex mutex_;
  RtpParameters parameters_;
  std::shared_ptr<GstVideoTrack> track_;
  GRef<GstPad> sinkPad_;
  std::optional<VideoSenderSetup> setup_;
  std::shared_ptr<GstVideoSender> media_;
  std::shared_ptr<GstAudioTrack> audioTrack_;
  int audioPayloadType_ = 0;
  std::uint32_t audioSsrc_ = 0;
  std::shared_ptr<GstAudioSender> audioMedia_;
};

}  // namespace zentrel::rtc::gst

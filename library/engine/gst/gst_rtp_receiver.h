#pragma once

#include "engine/gst/gst_ref.h"
#include "engine/rtp_receiver.h"
#include "support/utils.h"

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <vector>

namespace zentrel::rtc::gst {

class GstVideoTrack;
class GstAudioTrack;

/// The receiving half of a webrtcbin transceiver. Each stream webrtcbin
/// hands over (one per SSRC: one per simulcast layer) is decoded on a
/// branch of its own, and its frames go to the receiver's track:
///
///   webrtcbin src pad ! depayloader ! decoder ! videoconvert ! I420 appsink
class GstRtpReceiver : public RtpReceiver {
 public:
  ~GstRtpReceiver() override;

  std::string receiverId() const override { return id_; }
  std::shared_ptr<MediaStreamTrack> track() const override;
  std::vector<ReceivedLayer> layers() const override;
  bool requestKeyFrame(const std::optional<std::string>& rid = std::nullopt) override;
  bool addPacketSink(std::uint32_t ssrc, std::shared_ptr<RtpPacketSink> sink) override;
  void removePacketSink(const RtpPacketSink* sink) override;
  void removePacketSink(std::uint32_t ssrc, const RtpPacketSink* sink) override;
  bool requestKeyFrameForSsrc(std::uint32_t ssrc) override;

  /// Decodes one stream webrtcbin added (on webrtcbin's thread, from
  /// `pad-added`). `ridExtensionId` is the negotiated id of the rid header
  /// extension, 0 when none. `trackId` is the track the description names
  /// for the line (empty: none named). Returns the track when the stream
  /// starts one (the first stream, or one the description names another
  /// track for), so that the connection announces it; throws
  /// `ZentrelError(webRTC)` for a codec this engine cannot decode.
  std::shared_ptr<GstVideoTrack> attachVideo(GstElement* pipeline, GstPad* pad, const std::string& encodingName,
                                             int ridExtensionId, const std::string& trackId);
  /// Decodes the Opus stream webrtcbin added and plays it out through the
  /// audio device module. Returns the new track (a later stream on the
  /// line replaces it as the receiver's track); throws
  /// `ZentrelError(webRTC)` for another codec.
  std::shared_ptr<GstAudioTrack> attachAudio(GstElement* pipeline, GstPad* pad, const std::string& encodingName,
                                             const std::string& trackId);
  /// Counts the stream webrtcbin added without decoding it: packets,
  /// depayloaded frames and keyframes (`layers()`), for a connection that
  /// makes no tracks. A video stream asks for keyframes until its first
  /// one when `askForKeyFrames`. Throws `ZentrelError(webRTC)` for a codec
  /// without a depayloader here.
  void attachEncoded(GstElement* pipeline, GstPad* pad, const std::string& encodingName, int ridExtensionId,
                     int midExtensionId, bool askForKeyFrames);
  /// The track ends; frames stop.
  void end();

  struct Stream;

 private:
  std::shared_ptr<Stream> streamWithSsrc(std::uint32_t ssrc) const;
  // Removes `sink` from the stream `only`, or from every stream.
  void removeSink(const Stream* only, const RtpPacketSink* sink);

  const std::string id_ = makeUuid();
  mutable std::mutex mutex_;
  std::shared_ptr<GstVideoTrack> track_;
  std::shared_ptr<GstAudioTrack> audioTrack_;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace zentrel::rtc::gst

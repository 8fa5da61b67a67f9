#pragma once

#include "engine/gst/gst_audio_track.h"
#include "engine/gst/gst_ref.h"
#include "engine/rtp_sender.h"

#include <gst/gst.h>
#include <gst/rtp/gstrtphdrext.h>

#include <atomic>
#include <memory>
#include <string>

namespace zentrel::rtc::gst {

/// The header-extension id this engine offers for the audio level.
inline constexpr int kAudioLevelExtensionId = 3;
inline constexpr const char* kAudioLevelExtensionUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

/// The caps that put Opus, with the mid and audio-level extensions, into an
/// offer.
GstCaps* audioOfferCaps(int payloadType, std::uint32_t ssrc);

/// The media path of one audio sender inside a connection's pipeline:
///
///   appsrc ! audioconvert ! opusenc ! rtpopuspay ! caps ! webrtcbin
///
/// fed with the source's 10 ms blocks. Every packet carries the mid and
/// the audio level (RFC 6464) of the block it was encoded from. At most
/// 200 ms wait in the source element; older blocks are dropped and counted.
class GstAudioSender : public AudioBlockSink, public std::enable_shared_from_this<GstAudioSender> {
 public:
  /// Builds the path in `pipeline`, links it to webrtcbin's `sinkPad` and
  /// starts taking the track's blocks. Engine queue only. Throws
  /// `ZentrelError(webRTC)` when an element is missing or a link fails.
  static std::shared_ptr<GstAudioSender> create(GstElement* pipeline, GstPad* sinkPad, int payloadType,
                                                std::uint32_t ssrc, std::shared_ptr<GstAudioTrack> track);
  ~GstAudioSender() override;

  void pushBlock(const std::int16_t* samples, int frames, int sampleRate, int levelDbov) override;
  void setMid(const std::string& mid);
  /// At most `bps`; 0 chooses the default.
  void setMaxBitrate(std::int64_t bps);
  void setActive(bool active) { active_.store(active); }
  /// Stops taking blocks (the track was removed or the connection closed).
  void stop();
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint64_t blocksSent() const { return pushed_.load(); }

 private:
  GstAudioSender(int payloadType, std::uint32_t ssrc) : payloadType_(payloadType), ssrc_(ssrc) {}
  void build(GstElement* pipeline, GstPad* sinkPad);

  const int payloadType_;
  const std::uint32_t ssrc_;
  std::weak_ptr<GstAudioTrack> track_;
  GRef<GstElement> appsrc_;
  GRef<GstElement> encoder_;
  GRef<GstRTPHeaderExtension> midExtension_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> active_{true};
  std::atomic<std::uint64_t> pushed_{0};
  // The level of the newest block, written into the next packet.
  const std::shared_ptr<std::atomic<int>> level_ = std::make_shared<std::atomic<int>>(127);
  // The engine's audio thread only.
  std::uint64_t samplesPushed_ = 0;
  GstClockTime firstPts_ = 0;
};

}  // namespace zentrel::rtc::gst

#pragma once

#include "engine/media_stream_track.h"
#include "engine/rtp_packet_sink.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrel::rtc {

/// What a receiver got of one incoming stream (one simulcast layer).
struct ReceivedLayer {
  std::string rid;  // empty for a stream of one layer
  /// The m-line its packets name (mid header extension), read by a
  /// connection that does not decode; empty when they name none.
  /// webrtcbin 1.22 may attach a bundled stream to another transceiver of
  /// its kind (a new line's simulcast layers to the first video line), so
  /// this, not the receiver, says which line the stream belongs to.
  std::string mid;
  std::uint32_t ssrc = 0;
  std::uint64_t packetsReceived = 0;
  std::uint64_t framesReceived = 0;  // complete encoded frames
  std::uint64_t keyFramesReceived = 0;
  std::uint64_t framesDecoded = 0;
  std::int32_t frameWidth = 0;  // of the last decoded frame
  std::int32_t frameHeight = 0;

  bool operator==(const ReceivedLayer&) const = default;
};

class RtpReceiver {
 public:
  virtual ~RtpReceiver() = default;

  virtual std::string receiverId() const = 0;
  /// The received track, if the engine made one.
  virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
  /// The streams received so far, in the order they started.
  virtual std::vector<ReceivedLayer> layers() const = 0;
  /// Asks the sender for a keyframe of one layer (by rid), or of every
  /// layer received. False when no such stream has arrived.
  virtual bool requestKeyFrame(const std::optional<std::string>& rid = std::nullopt) = 0;

  // For a connection that forwards what it receives (it decodes nothing):
  /// Hands every raw packet of the received stream `ssrc` to `sink` from
  /// now on; false when no such stream has arrived here.
  virtual bool addPacketSink(std::uint32_t ssrc, std::shared_ptr<RtpPacketSink> sink) {
    (void)ssrc;
    (void)sink;
    return false;
  }
  /// Stops handing packets to `sink`; once it returns, no call to the sink
  /// is under way or will start.
  virtual void removePacketSink(const RtpPacketSink* sink) { (void)sink; }
  /// The same, for the stream `ssrc` only.
  virtual void removePacketSink(std::uint32_t ssrc, const RtpPacketSink* sink) {
    (void)ssrc;
    (void)sink;
  }
  /// Asks the sender of stream `ssrc` for a keyframe (a fresh request of
  /// this connection's own); false when no such stream has arrived here.
  virtual bool requestKeyFrameForSsrc(std::uint32_t ssrc) {
    (void)ssrc;
    return false;
  }
};

}  // namespace zentrel::rtc

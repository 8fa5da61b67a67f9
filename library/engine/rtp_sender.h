#pragma once

#include "engine/media_stream_track.h"
#include "engine/rtp_parameters.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zentrel::rtc {

/// What a sender did with one of its encodings (simulcast layers).
struct SentLayer {
  std::string rid;  // empty for a sender of one encoding
  std::uint32_t ssrc = 0;
  bool isActive = true;
  std::int32_t frameWidth = 0;  // the size the layer encodes now
  std::int32_t frameHeight = 0;
  std::uint64_t framesEncoded = 0;
  std::uint64_t keyFramesEncoded = 0;
  /// Keyframe requests (PLI, FIR) the receiving peer made for this layer.
  std::uint64_t keyFrameRequests = 0;
  /// Frames dropped because the encoder was still busy with an older one.
  std::uint64_t framesDropped = 0;

  bool operator==(const SentLayer&) const = default;
};

class RtpSender {
 public:
  virtual ~RtpSender() = default;

  virtual std::string senderId() const = 0;
  /// The track being sent, if any.
  virtual std::shared_ptr<MediaStreamTrack> track() const = 0;
  virtual RtpParameters parameters() const = 0;
  /// Applies new parameters; throws `ZentrelError(webRTC)` when the engine
  /// cannot apply them.
  virtual void setParameters(const RtpParameters& parameters) = 0;
  /// One entry per encoding, in the order of the parameters; empty while
  /// nothing is being sent.
  virtual std::vector<SentLayer> layers() const = 0;
};

}  // namespace zentrel::rtc

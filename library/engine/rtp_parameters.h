/*
 * Plain value types for what a sender encodes and which codecs can be negotiated, with the words
 * SDP uses for them. RtpSender reads and applies RtpParameters whole, while transceivers take
 * codec capabilities as a preference list. Equality is memberwise, so an unset optional differs
 * from one that holds zero.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrel::rtc {

enum class MediaType { audio = 0, video = 1, data = 2 };
std::string_view toString(MediaType type);

enum class RtpTransceiverDirection { sendRecv = 0, sendOnly = 1, recvOnly = 2, inactive = 3, stopped = 4 };
std::string_view toString(RtpTransceiverDirection direction);

enum class DegradationPreference { disabled = 0, maintainFramerate = 1, maintainResolution = 2, balanced = 3 };

/// One encoding (simulcast layer) of a sender.
struct RtpEncodingParameters {
  std::optional<std::string> rid;
  bool isActive = true;
  std::optional<double> scaleResolutionDownBy;
  std::optional<std::int64_t> maxBitrateBps;
  std::optional<std::int32_t> maxFramerate;
  std::optional<std::string> scalabilityMode;

  bool operator==(const RtpEncodingParameters&) const = default;
};

/// A sender's parameters.
struct RtpParameters {
  // Order counts: RtpSender::layers() reports in this order, and the same encodings reordered
  // compare unequal.
  std::vector<RtpEncodingParameters> encodings;
  std::optional<DegradationPreference> degradationPreference;

  bool operator==(const RtpParameters&) const = default;
};

/// One codec the engine can send or receive.
struct RtpCodecCapability {
  std::string name;  // "VP8", "H264", "opus"...
  MediaType kind = MediaType::video;
  // The usual RTP video clock; an audio entry must set its own, such as 48000 for Opus.
  std::int32_t clockRate = 90000;
  std::optional<std::int32_t> numChannels;
  std::map<std::string, std::string> parameters;  // fmtp parameters

  /// "video/VP8", "audio/opus".
  std::string mimeType() const;
  // Names compare by exact case, so "opus" and "OPUS" are unequal.
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;

  bool operator==(const RtpCapabilities&) const = default;
};

}  // namespace zentrel::rtc

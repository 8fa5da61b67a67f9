#pragma once

#include <zentrel/degradation_preference.h>
#include <zentrel/video_codec.h>
#include <zentrel/video_encoding.h>
#include <zentrel/video_parameters.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zentrel {

/// How a video track is published. Compared and hashed over every field.
struct VideoPublishOptions {
  /// The publication's name; the track's own name when absent.
  std::optional<std::string> name;
  /// The top layer's encoding for a camera track; chosen from the capture
  /// size when absent.
  std::optional<VideoEncoding> encoding;
  /// The same for a screen-share track.
  std::optional<VideoEncoding> screenShareEncoding;
  bool simulcast = true;
  /// The lower simulcast layers; defaults for the capture size when empty.
  std::vector<VideoParameters> simulcastLayers;
  std::vector<VideoParameters> screenShareSimulcastLayers;
  std::optional<VideoCodec> preferredCodec;
  std::optional<VideoCodec> preferredBackupCodec;
  DegradationPreference degradationPreference = DegradationPreference::automatic;
  std::optional<std::string> streamName;

  bool operator==(const VideoPublishOptions&) const = default;
};

}  // namespace zentrel

/// \cond
template <>
struct std::hash<zentrel::VideoPublishOptions> {
  std::size_t operator()(const zentrel::VideoPublishOptions& options) const noexcept;
};
/// \endcond

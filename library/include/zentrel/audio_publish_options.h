#pragma once

#include <zentrel/audio_encoding.h>

#include <optional>
#include <string>

namespace zentrel {

/// How an audio track is published. Compared field by field.
struct AudioPublishOptions {
  /// The publication's name; the track's own name when absent.
  std::optional<std::string> name;
  /// `AudioEncoding::presetMusic` when absent.
  std::optional<AudioEncoding> encoding;
  /// Discontinuous transmission: send next to nothing during silence.
  bool dtx = true;
  /// Redundant audio data, against packet loss.
  bool red = true;
  std::optional<std::string> streamName;

  bool operator==(const AudioPublishOptions&) const = default;
};

}  // namespace zentrel

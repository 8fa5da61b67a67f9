#pragma once

#include "broadcast/broadcast_audio_codec.h"
#include "broadcast/broadcast_image_codec.h"
#include "broadcast/video_rotation.h"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zentrel {

/// The header of one broadcast IPC message, telling what its payload is.
///
/// On the wire it is a binary property list (bplist00) of a keyed tree: a
/// dictionary with one key, the case name, whose value is a dictionary
/// holding the associated values under "_0" and "_1":
///   { "image": { "_0": { "width": int, "height": int }, "_1": int (rotation) } }
///   { "audio": { "_0": { "sampleCount": int, "description": [ real, int x 7 ] } } }
///   { "wantsAudio": { "_0": bool } }
class BroadcastIPCHeader {
 public:
  /// A JPEG image follows (sent by the extension).
  struct Image {
    BroadcastImageCodec::Metadata metadata;
    VideoRotation rotation = VideoRotation::_0;
    bool operator==(const Image&) const = default;
  };
  /// Interleaved PCM samples follow (sent by the extension).
  struct Audio {
    BroadcastAudioCodec::Metadata metadata;
    bool operator==(const Audio&) const = default;
  };
  /// The host starts or stops wanting app audio; no payload.
  struct WantsAudio {
    bool value = false;
    bool operator==(const WantsAudio&) const = default;
  };
  using Value = std::variant<Image, Audio, WantsAudio>;

  static BroadcastIPCHeader image(const BroadcastImageCodec::Metadata& metadata, VideoRotation rotation) {
    return BroadcastIPCHeader(Image{metadata, rotation});
  }
  static BroadcastIPCHeader audio(const BroadcastAudioCodec::Metadata& metadata) {
    return BroadcastIPCHeader(Audio{metadata});
  }
  static BroadcastIPCHeader wantsAudio(bool value) { return BroadcastIPCHeader(WantsAudio{value}); }

  explicit BroadcastIPCHeader(Value value) : value_(std::move(value)) {}

  const Value& value() const noexcept { return value_; }
  /// The case's values if the header is that case, else null.
  template <class Case>
  const Case* get() const noexcept {
    return std::get_if<Case>(&value_);
  }

  /// The binary property list. `mReserved` of an audio description is not
  /// written. Throws `PropertyListError` (invalidValue) if it cannot be
  /// produced.
  std::vector<std::uint8_t> encode() const;

  /// Reads any valid binary property list of the tree (object order,
  /// integer widths and reference sizes are free; keys other than those of
  /// the tree are ignored inside the case's dictionaries). Throws
  /// `PropertyListError`: dataCorrupted for bytes that are no binary
  /// property list or a number out of its field's range (a rotation other
  /// than 0, 90, 180, 270 included); typeMismatch with "Invalid number of
  /// keys found, expected one." unless exactly one of "image", "audio" and
  /// "wantsAudio" is present; keyNotFound, typeMismatch or valueNotFound for
  /// a missing or mistyped value.
  static BroadcastIPCHeader decode(std::span<const std::uint8_t> bytes);

  /// Text for logs, e.g. "wantsAudio(true)".
  std::string description() const;

  bool operator==(const BroadcastIPCHeader&) const = default;

 private:
  Value value_;
};

}  // namespace zentrel

#pragma once

#include <array>

namespace zentrel {

/// The bitrate ceiling of an audio track.
struct AudioEncoding {
  /// Bits per second.
  int maxBitrate = 0;

  bool operator==(const AudioEncoding&) const = default;

  static const AudioEncoding presetTelephone;
  static const AudioEncoding presetSpeech;
  /// Used when a publication names no encoding.
  static const AudioEncoding presetMusic;
  static const AudioEncoding presetMusicStereo;
  static const AudioEncoding presetMusicHighQuality;
  static const AudioEncoding presetMusicHighQualityStereo;

  /// The six presets from telephone to high-quality stereo music.
  static const std::array<AudioEncoding, 6> presets;
};

inline constexpr AudioEncoding AudioEncoding::presetTelephone{12000};
inline constexpr AudioEncoding AudioEncoding::presetSpeech{24000};
inline constexpr AudioEncoding AudioEncoding::presetMusic{48000};
inline constexpr AudioEncoding AudioEncoding::presetMusicStereo{64000};
inline constexpr AudioEncoding AudioEncoding::presetMusicHighQuality{96000};
inline constexpr AudioEncoding AudioEncoding::presetMusicHighQualityStereo{128000};

inline constexpr std::array<AudioEncoding, 6> AudioEncoding::presets{
    presetTelephone, presetSpeech, presetMusic, presetMusicStereo, presetMusicHighQuality, presetMusicHighQualityStereo,
};

}  // namespace zentrel

/*
 * Pairs a video size with a bitrate and frame-rate ceiling and supplies ready-made pairs for
 * camera and screen-share video. The struct declares its presets and preset lists as static
 * members; their values follow after the class, single presets first, because the lists copy them.
 * The lists are ordered by hand in the same sense as the comparison operator: area, then bitrate,
 * then frame rate. Equality and the hash at the end both cover size and encoding, so the pairs
 * work as keys in unordered containers, whereas the ordering treats some unequal pairs as
 * equivalent.
 */
#pragma once

#include <zentrel/dimensions.h>
#include <zentrel/video_encoding.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zentrel {

/// A video size with the encoding used for it. Equal when both parts are;
/// ordered by pixel area, then bitrate, then frame rate, so two different
/// sizes of the same area are equivalent but not equal.
struct VideoParameters {
  Dimensions dimensions;
  VideoEncoding encoding;

  // Needed beside the ordering below, because a hand-written three-way comparison does not bring
  // an equality operator with it.
  bool operator==(const VideoParameters&) const = default;

  // Compares one criterion at a time and returns at the first that differs. With equal encodings,
  // 400x100 and 200x200 both cover 40,000 pixels and come out equivalent although == says they
  // differ, hence the weak ordering. A sorted set or map using this order would therefore keep
  // only one of the two.
  std::weak_ordering operator<=>(const VideoParameters& other) const {
    // Widening the first factor makes the whole multiplication 64-bit. A 65,536 x 65,536 size has
    // 4,294,967,296 pixels, which a 32-bit product could not hold.
    const auto area = std::int64_t{dimensions.width} * dimensions.height;
    const auto otherArea = std::int64_t{other.dimensions.width} * other.dimensions.height;
    if (const auto byArea = area <=> otherArea; byArea != 0) return byArea;
    if (const auto byBitrate = encoding.maxBitrate <=> other.encoding.maxBitrate; byBitrate != 0) return byBitrate;
    return encoding.maxFps <=> other.encoding.maxFps;
  }

  // Presets: a named size with the encoding that suits it (bits per second).
  static const VideoParameters presetH90_169;
  static const VideoParameters presetH180_169;
  static const VideoParameters presetH216_169;
  static const VideoParameters presetH360_169;
  static const VideoParameters presetH540_169;
  static const VideoParameters presetH720_169;
  static const VideoParameters presetH1080_169;
  static const VideoParameters presetH1440_169;
  static const VideoParameters presetH2160_169;

  static const VideoParameters presetH120_43;
  static const VideoParameters presetH180_43;
  static const VideoParameters presetH240_43;
  static const VideoParameters presetH360_43;
  static const VideoParameters presetH480_43;
  static const VideoParameters presetH540_43;
  static const VideoParameters presetH720_43;
  static const VideoParameters presetH1080_43;
  static const VideoParameters presetH1440_43;

  static const VideoParameters presetScreenShareH360FPS3;
  static const VideoParameters presetScreenShareH720FPS5;
  static const VideoParameters presetScreenShareH720FPS15;
  static const VideoParameters presetScreenShareH1080FPS15;
  static const VideoParameters presetScreenShareH1080FPS30;

  /// The 16:9 presets, smallest first.
  static const std::array<VideoParameters, 9> presets169;
  /// The 4:3 presets, smallest first.
  static const std::array<VideoParameters, 9> presets43;
  /// The screen-share presets, smallest first.
  static const std::array<VideoParameters, 5> presetsScreenShare;
  /// The lower simulcast layers of a camera track when the publish options
  /// name none.
  static const std::array<VideoParameters, 2> defaultSimulcastPresets169;
  static const std::array<VideoParameters, 2> defaultSimulcastPresets43;
};

// The class can only declare these members const, since its own type is still incomplete there.
// Defining them here as inline constexpr lets constant expressions use them and lets every source
// file that includes the header share one object.
inline constexpr VideoParameters VideoParameters::presetH90_169{Dimensions::h90_169, {90'000, 15}};
inline constexpr VideoParameters VideoParameters::presetH180_169{Dimensions::h180_169, {160'000, 15}};
inline constexpr VideoParameters VideoParameters::presetH216_169{Dimensions::h216_169, {180'000, 15}};
inline constexpr VideoParameters VideoParameters::presetH360_169{Dimensions::h360_169, {450'000, 20}};
inline constexpr VideoParameters VideoParameters::presetH540_169{Dimensions::h540_169, {800'000, 25}};
inline constexpr VideoParameters VideoParameters::presetH720_169{Dimensions::h720_169, {1'700'000, 30}};
inline constexpr VideoParameters VideoParameters::presetH1080_169{Dimensions::h1080_169, {3'000'000, 30}};
inline constexpr VideoParameters VideoParameters::presetH1440_169{Dimensions::h1440_169, {5'000'000, 30}};
inline constexpr VideoParameters VideoParameters::presetH2160_169{Dimensions::h2160_169, {8'000'000, 30}};

inline constexpr VideoParameters VideoParameters::presetH120_43{Dimensions::h120_43, {70'000, 15}};
inline constexpr VideoParameters VideoParameters::presetH180_43{Dimensions::h180_43, {125'000, 15}};
inline constexpr VideoParameters VideoParameters::presetH240_43{Dimensions::h240_43, {140'000, 15}};
inline constexpr VideoParameters VideoParameters::presetH360_43{Dimensions::h360_43, {330'000, 20}};
inline constexpr VideoParameters VideoParameters::presetH480_43{Dimensions::h480_43, {500'000, 20}};
inline constexpr VideoParameters VideoParameters::presetH540_43{Dimensions::h540_43, {600'000, 25}};
inline constexpr VideoParameters VideoParameters::presetH720_43{Dimensions::h720_43, {1'300'000, 30}};
inline constexpr VideoParameters VideoParameters::presetH1080_43{Dimensions::h1080_43, {2'300'000, 30}};
inline constexpr VideoParameters VideoParameters::presetH1440_43{Dimensions::h1440_43, {3'800'000, 30}};

// Screen-share presets reuse the 16:9 sizes and differ in encoding: the 720 size gets 400,000 bits
// per second at 5 frames per second but 1,500,000 at 15.
inline constexpr VideoParameters VideoParameters::presetScreenShareH360FPS3{Dimensions::h360_169, {200'000, 3}};
inline constexpr VideoParameters VideoParameters::presetScreenShareH720FPS5{Dimensions::h720_169, {400'000, 5}};
inline constexpr VideoParameters VideoParameters::presetScreenShareH720FPS15{Dimensions::h720_169, {1'500'000, 15}};
inline constexpr VideoParameters VideoParameters::presetScreenShareH1080FPS15{Dimensions::h1080_169, {2'500'000, 15}};
inline constexpr VideoParameters VideoParameters::presetScreenShareH1080FPS30{Dimensions::h1080_169, {4'000'000, 30}};

// Must come after the single presets, whose values it copies. Nothing sorts the list, so a new
// entry has to be put in its place by hand and the length changed both here and in the class.
inline constexpr std::array<VideoParameters, 9> VideoParameters::presets169{
    presetH90_169,  presetH180_169,  presetH216_169,  presetH360_169,  presetH540_169,
    presetH720_169, presetH1080_169, presetH1440_169, presetH2160_169,
};
inline constexpr std::array<VideoParameters, 9> VideoParameters::presets43{
    presetH120_43,  presetH180_43, presetH240_43,  presetH360_43,  presetH480_43,
    presetH540_43,  presetH720_43, presetH1080_43, presetH1440_43,
};
// Entries of the same size are ordered by bitrate, so the 720 preset with 400,000 comes before the
// one with 1,500,000.
inline constexpr std::array<VideoParameters, 5> VideoParameters::presetsScreenShare{
    presetScreenShareH360FPS3,   presetScreenShareH720FPS5,   presetScreenShareH720FPS15,
    presetScreenShareH1080FPS15, presetScreenShareH1080FPS30,
};
// Holds the second and fourth entries of presets169, with ceilings of 160,000 and 450,000 bits per
// second, smaller layer first.
inline constexpr std::array<VideoParameters, 2> VideoParameters::defaultSimulcastPresets169{presetH180_169,
                                                                                           presetH360_169};
inline constexpr std::array<VideoParameters, 2> VideoParameters::defaultSimulcastPresets43{presetH180_43,
                                                                                          presetH360_43};

}  // namespace zentrel

/// \cond
template <>
struct std::hash<zentrel::VideoParameters> {
  // Hashes the same two parts that == compares, so equal values get equal hashes. A field added to
  // the struct is picked up by the defaulted == but has to be added here by hand.
  std::size_t operator()(const zentrel::VideoParameters& p) const noexcept {
    const std::size_t h = std::hash<zentrel::Dimensions>{}(p.dimensions);
    return h ^ (std::hash<zentrel::VideoEncoding>{}(p.encoding) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
/// \endcond

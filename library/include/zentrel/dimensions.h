#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zentrel {

/// A video size in pixels. Compared and hashed over both sides.
struct Dimensions {
  std::int32_t width = 0;
  std::int32_t height = 0;

  /// "Dimensions(" width "x" height ")".
  std::string description() const {
    return "Dimensions(" + std::to_string(width) + "x" + std::to_string(height) + ")";
  }

  bool operator==(const Dimensions&) const = default;

  static const Dimensions zero;

  // Named sizes: "h", the height, and the aspect ratio (169 = 16:9, 43 = 4:3).
  static const Dimensions h90_169;
  static const Dimensions h180_169;
  static const Dimensions h216_169;
  static const Dimensions h360_169;
  static const Dimensions h540_169;
  static const Dimensions h720_169;
  static const Dimensions h1080_169;
  static const Dimensions h1440_169;
  static const Dimensions h2160_169;

  static const Dimensions h120_43;
  static const Dimensions h180_43;
  static const Dimensions h240_43;
  static const Dimensions h360_43;
  static const Dimensions h480_43;
  static const Dimensions h540_43;
  static const Dimensions h720_43;
  static const Dimensions h1080_43;
  static const Dimensions h1440_43;

  static constexpr double aspectRatio169 = 16.0 / 9.0;
  static constexpr double aspectRatio43 = 4.0 / 3.0;
};

inline constexpr Dimensions Dimensions::zero{0, 0};

inline constexpr Dimensions Dimensions::h90_169{160, 90};
inline constexpr Dimensions Dimensions::h180_169{320, 180};
inline constexpr Dimensions Dimensions::h216_169{384, 216};
inline constexpr Dimensions Dimensions::h360_169{640, 360};
inline constexpr Dimensions Dimensions::h540_169{960, 540};
inline constexpr Dimensions Dimensions::h720_169{1280, 720};
inline constexpr Dimensions Dimensions::h1080_169{1920, 1080};
inline constexpr Dimensions Dimensions::h1440_169{2560, 1440};
inline constexpr Dimensions Dimensions::h2160_169{3840, 2160};

inline constexpr Dimensions Dimensions::h120_43{160, 120};
inline constexpr Dimensions Dimensions::h180_43{240, 180};
inline constexpr Dimensions Dimensions::h240_43{320, 240};
inline constexpr Dimensions Dimensions::h360_43{480, 360};
inline constexpr Dimensions Dimensions::h480_43{640, 480};
inline constexpr Dimensions Dimensions::h540_43{720, 540};
inline constexpr Dimensions Dimensions::h720_43{960, 720};
inline constexpr Dimensions Dimensions::h1080_43{1440, 1080};
inline constexpr Dimensions Dimensions::h1440_43{1920, 1440};

}  // namespace zentrel

template <>
struct std::hash<zentrel::Dimensions> {
  std::size_t operator()(const zentrel::Dimensions& d) const noexcept {
    const auto packed = (std::uint64_t{static_cast<std::uint32_t>(d.width)} << 32) |
                        static_cast<std::uint32_t>(d.height);
    return std::hash<std::uint64_t>{}(packed);
  }
};

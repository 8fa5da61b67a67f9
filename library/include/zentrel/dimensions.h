/*
 * Provides a small value type for pixel sizes, along with ready-made landscape sizes, two scaling
 * helpers and a hash for unordered containers. Instances carry just their two sides, and both
 * helpers return a new value, so a caller can chain them: fit a size to a limit first, then make
 * the result acceptable to an encoder. The order matters, because fitting can produce odd or very
 * small sides. Equality and hash both depend on width and height in order, so they agree.
 */
#pragma once

#include <algorithm>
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

  // Compares member by member, so 1280x720 and 720x1280 are different sizes.
  bool operator==(const Dimensions&) const = default;

  std::int32_t max() const { return std::max(width, height); }
  std::int32_t min() const { return std::min(width, height); }

  /// Scaled so that the longer side becomes `size`; the shorter side is
  /// scaled by the same factor and truncated. A side of 0 stays 0.
  Dimensions aspectFit(std::int32_t size) const;

  /// Each side rounded up to an even number and to at least 16, the
  /// smallest size video encoders take.
  Dimensions toEncodeSafeDimensions() const;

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

  // Width divided by height; a portrait size gives the reciprocal instead.
  static constexpr double aspectRatio169 = 16.0 / 9.0;
  static constexpr double aspectRatio43 = 4.0 / 3.0;
};

// The constants are defined out here because the struct is still incomplete inside its own body;
// `inline` lets many source files include the definitions.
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

inline Dimensions Dimensions::aspectFit(std::int32_t size) const {
  const std::int32_t longer = max();
  // Avoids dividing by zero; a size with no positive side comes back unchanged.
  if (longer <= 0) return *this;
  const double scale = static_cast<double>(size) / longer;
  // The longer side is set to `size` directly, so rounding cannot affect it. For example, 1280x720
  // fitted to 500 has scale 0.390625, and 281.25 truncates to 500x281.
  return width >= height ? Dimensions{size, static_cast<std::int32_t>(height * scale)}
                         : Dimensions{static_cast<std::int32_t>(width * scale), size};
}

inline Dimensions Dimensions::toEncodeSafeDimensions() const {
  const auto safe = [](std::int32_t side) {
    // Widened to 64 bits so that adding 1 to INT32_MAX cannot overflow. 181 becomes 182, while 180
    // stays 180.
    const std::int64_t even = (std::int64_t{side} + 1) / 2 * 2;
    // Zero and negative sides end up as 16. The upper bound is the largest even 32-bit value, so
    // clamping keeps the result even.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(even, 16, INT32_MAX - 1));
  };
  return {safe(width), safe(height)};
}

}  // namespace zentrel

/// \cond
template <>
struct std::hash<zentrel::Dimensions> {
  std::size_t operator()(const zentrel::Dimensions& d) const noexcept {
    // Each side goes through uint32 first; otherwise a negative height would sign-extend over the
    // width's bits. Distinct sizes thus get distinct packed keys.
    const auto packed = (std::uint64_t{static_cast<std::uint32_t>(d.width)} << 32) |
                        static_cast<std::uint32_t>(d.height);
    return std::hash<std::uint64_t>{}(packed);
  }
};
/// \endcond

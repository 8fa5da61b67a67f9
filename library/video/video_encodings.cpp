/*
 * Turns a capture size and publish options into RTP sender encodings, and those encodings into the
 * layers announced to the server. computeVideoEncodings checks the size, settles the top encoding,
 * then takes one of three paths: a single scalable encoding, a single plain one, or simulcast
 * layers handed to senderEncodings. serverLayers later reads back what those paths left in the
 * encodings, namely the scalability mode, rid, scale and bitrate. The two halves therefore depend
 * on the same rid names and the same meaning of an absent field. Input the arithmetic can't handle
 * leaves through rejectInput as an exception.
 */
#include "video/video_encodings.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zentrel {
namespace {

// A default lower layer of a screen share, derived from the top layer.
struct ScreenShareLayer {
  // Divides both width and height, so the pixel count falls by its square.
  double scaleDownBy;
  int fps;
};

// One entry, so a screen share without configured layers gets at most two encodings: this one and
// the capture itself.
constexpr std::array<ScreenShareLayer, 1> defaultScreenShareSimulcastLayers{{{2.0, 3}}};

// Below this the lowest layer a screen-share default gets is not worth sending.
constexpr int minScreenShareLayerBitrate = 150'000;

// Indexed by layer position from the lowest up. videoQualityForRid and ridForVideoQuality spell
// out the same names and must change together with this list.
constexpr std::array<const char*, 3> simulcastRids{"q", "h", "f"};

// Works on the longer and shorter side, so portrait and landscape give the same answer: 720x1280
// and 1280x720 both have a ratio of about 1.78. The shorter side must be positive for the ratio to
// mean anything.
bool isCloserTo169(Dimensions dimensions) {
  const double ratio = static_cast<double>(dimensions.max()) / static_cast<double>(dimensions.min());
  return std::abs(ratio - Dimensions::aspectRatio169) < std::abs(ratio - Dimensions::aspectRatio43);
}

std::string describe(const VideoParameters& p) {
  return "VideoParameters(dimensions: " + p.dimensions.description() +
         ", maxBitrate: " + std::to_string(p.encoding.maxBitrate) +
         ", maxFps: " + std::to_string(p.encoding.maxFps) + ")";
}

std::string describe(const std::vector<VideoParameters>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    text += describe(list[i]);
  }
  return text + "]";
}

// Bitrate shrinks with both the pixel count and the frame rate. For a 1920x1080 base at 15 fps and
// 5,000,000 bps, the 2.0/3 fps layer is 960x540, the frame ratio is 5, and the bitrate is
// 5,000,000 / (4 * 5) = 250,000. At 30 fps and 2,500,000 bps the result would be 62,500, which the
// lower bound lifts to 150,000. The base frame rate must be positive, which computeVideoEncodings
// checks first.
VideoParameters screenShareLayer(const VideoParameters& base, ScreenShareLayer layer) {
  const double s = layer.scaleDownBy;
  const Dimensions dimensions{static_cast<std::int32_t>(std::floor(base.dimensions.width / s)),
                              static_cast<std::int32_t>(std::floor(base.dimensions.height / s))};
  const double fpsRatio = static_cast<double>(base.encoding.maxFps) / layer.fps;
  const double bitrate = std::floor(base.encoding.maxBitrate / (s * s * fpsRatio));
  // Clamped before the conversion: a tiny top frame rate would blow it up.
  const double clamped = std::clamp(bitrate, static_cast<double>(minScreenShareLayerBitrate),
                                    static_cast<double>(std::numeric_limits<int>::max()));
  return {dimensions, {static_cast<int>(clamped), layer.fps}};
}

[[noreturn]] void rejectInput(const std::string& message) {
  throw ZentrelError(ZentrelErrorType::invalidParameter, message);
}

// The range is checked before the cast because converting an out-of-range or NaN double to an
// unsigned integer is undefined. Any fraction left is cut off, so callers round the way they want
// beforehand.
std::uint32_t layerField(double value, const char* what) {
  if (!std::isfinite(value) || value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    rejectInput(std::string("Video layer ") + what + " out of range: " + std::to_string(value));
  }
  return static_cast<std::uint32_t>(value);
}

// An unset bitrate is announced as 0. The comparison stays in 64 bits, so a large value is
// rejected rather than wrapped.
std::uint32_t layerBitrate(const std::optional<std::int64_t>& bps) {
  if (!bps) return 0;
  if (*bps < 0 || *bps > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    rejectInput("Video layer bitrate out of range: " + std::to_string(*bps));
  }
  return static_cast<std::uint32_t>(*bps);
}

proto::VideoLayer makeLayer(proto::VideoQuality quality, std::uint32_t width, std::uint32_t height,
                            std::uint32_t bitrate) {
  proto::VideoLayer layer;
  layer.set_quality(quality);
  layer.set_width(width);
  layer.set_height(height);
  layer.set_bitrate(bitrate);
  return layer;
}

}  // namespace

std::span<const VideoParameters> presetsForCapture(Dimensions dimensions, bool isScreenShare) {
  if (isScreenShare) return VideoParameters::presetsScreenShare;
  return isCloserTo169(dimensions) ? std::span<const VideoParameters>(VideoParameters::presets169)
                                   : std::span<const VideoParameters>(VideoParameters::presets43);
}

// Takes the first match, so the list must ascend in width for the result to be the smallest
// sufficient preset. Preset widths are compared with the capture's longer side, which lets a
// portrait capture use landscape presets.
std::optional<VideoEncoding> computeSuggestedPreset(Dimensions dimensions, std::span<const VideoParameters> presets) {
  if (presets.empty()) {
    ZT_LOG_OBJ(LogLevel::error, "Dimensions", "presets is empty");
    return std::nullopt;
  }
  const std::int32_t longer = dimensions.max();
  for (const auto& preset : presets) {
    if (preset.dimensions.width >= longer) return preset.encoding;
  }
  return presets.back().encoding;
}

rtc::RtpEncodingParameters makeSenderEncoding(std::optional<std::string> rid, std::optional<VideoEncoding> encoding,
                                              std::optional<double> scaleDownBy, bool active,
                                              std::optional<ScalabilityMode> scalabilityMode) {
  rtc::RtpEncodingParameters result;
  result.isActive = active;
  result.rid = std::move(rid);
  result.scaleResolutionDownBy = scaleDownBy;
  if (encoding) {
    result.maxBitrateBps = encoding->maxBitrate;
    result.maxFramerate = encoding->maxFps;
  }
  if (scalabilityMode) result.scalabilityMode = std::string(rawStringValue(*scalabilityMode));
  return result;
}

rtc::RtpEncodingParameters makeSenderEncoding(std::optional<std::string> rid, std::optional<AudioEncoding> encoding,
                                              std::optional<double> scaleDownBy, bool active,
                                              std::optional<ScalabilityMode> scalabilityMode) {
  // The empty optional is typed on purpose: a bare std::nullopt would fit both overloads and make
  // the call ambiguous.
  auto result = makeSenderEncoding(std::move(rid), std::optional<VideoEncoding>(), scaleDownBy, active,
                                   scalabilityMode);
  if (encoding) result.maxBitrateBps = encoding->maxBitrate;
  return result;
}

// Scaling by the longer sides makes orientation irrelevant: a 720x1280 capture with a 320x180
// layer gets 1280 / 320 = 4. The aspect ratio sent is the capture's, not the layer's.
std::vector<rtc::RtpEncodingParameters> senderEncodings(Dimensions dimensions,
                                                        std::span<const VideoParameters> layers) {
  const double longer = dimensions.max();
  std::vector<rtc::RtpEncodingParameters> result;
  for (std::size_t i = 0; i < layers.size() && i < simulcastRids.size(); ++i) {
    const auto& layer = layers[i];
    // Checked before the division below, which would otherwise give an infinite or negative scale.
    if (layer.dimensions.max() <= 0) rejectInput("Simulcast layer without size: " + describe(layer));
    result.push_back(makeSenderEncoding(simulcastRids[i], layer.encoding, longer / layer.dimensions.max(), true,
                                        std::nullopt));
  }
  return result;
}

std::vector<rtc::RtpEncodingParameters> computeVideoEncodings(Dimensions dimensions,
                                                              const std::optional<VideoPublishOptions>& publishOptions,
                                                              bool isScreenShare,
                                                              const std::optional<VideoCodec>& overrideVideoCodec) {
  // Runs before anything else because the ratio test and the scale factors divide by these sides.
  if (dimensions.width <= 0 || dimensions.height <= 0) {
    rejectInput("Capture dimensions must be positive: " + dimensions.description());
  }
  const VideoPublishOptions options = publishOptions.value_or(VideoPublishOptions{});

  const auto& given = isScreenShare ? options.screenShareEncoding : options.encoding;
  // The fixed preset lists are never empty.
  const VideoEncoding encoding =
      given ? *given : *computeSuggestedPreset(dimensions, presetsForCapture(dimensions, isScreenShare));

  const auto codec = overrideVideoCodec ? overrideVideoCodec : options.preferredCodec;
  // Tested ahead of the simulcast switch, so a scalable codec ignores that option and any
  // configured layers. The mode set here is what later sends serverLayers down its scalable
  // branch.
  if (codec && codec->isSVC()) {
    ZT_LOG_OBJ(LogLevel::debug, "VideoEncodings", "Using SVC mode");
    return {makeSenderEncoding(std::nullopt, encoding, std::nullopt, true, ScalabilityMode::L3T3_KEY)};
  }
  if (!options.simulcast) {
    ZT_LOG_OBJ(LogLevel::debug, "VideoEncodings", "Simulcast not enabled");
    // Without a rid this encoding is announced as HIGH, and without a scale factor at full capture
    // size.
    return {makeSenderEncoding(std::nullopt, encoding, std::nullopt, true, std::nullopt)};
  }

  const VideoParameters base{dimensions, encoding};
  std::vector<VideoParameters> presets =
      isScreenShare ? options.screenShareSimulcastLayers : options.simulcastLayers;
  if (presets.empty()) {
    if (isScreenShare) {
      // A rate of 0 would make the divisor in screenShareLayer zero.
      if (base.encoding.maxFps <= 0) {
        rejectInput("Screen-share encoding needs a positive frame rate: " + describe(base));
      }
      for (const auto& layer : defaultScreenShareSimulcastLayers) presets.push_back(screenShareLayer(base, layer));
    } else if (isCloserTo169(dimensions)) {
      presets.assign(VideoParameters::defaultSimulcastPresets169.begin(),
                     VideoParameters::defaultSimulcastPresets169.end());
    } else {
      presets.assign(VideoParameters::defaultSimulcastPresets43.begin(),
                     VideoParameters::defaultSimulcastPresets43.end());
    }
  }
  // The choice below takes the lowest layers from the front, so configured layers may come in any
  // order. Stable sorting keeps entries that compare equal in their given order.
  std::stable_sort(presets.begin(), presets.end());
  ZT_LOG_OBJ(LogLevel::debug, "VideoEncodings",
             "Using presets: " + describe(presets) + ", count: " + std::to_string(presets.size()) +
                 " isScreenShare: " + (isScreenShare ? "true" : "false"));

  const std::int32_t longer = dimensions.max();
  std::vector<VideoParameters> chosen;
  // The capture itself goes last and so gets scale 1. Rids follow position, not quality: 1280 wide
  // with two lower presets gives q, h and f, while 640 wide gives q for the preset and h for the
  // full-size capture. A 1920-wide screen share with the single default layer also falls to the
  // two-layer case.
  if (longer >= 960 && presets.size() >= 2) {
    chosen = {presets[0], presets[1], base};
  } else if (longer >= 480) {
    chosen = {presets[0], base};
  } else {
    chosen = {base};
  }
  return senderEncodings(dimensions, chosen);
}

std::vector<proto::VideoLayer> serverLayers(Dimensions dimensions,
                                            const std::vector<rtc::RtpEncodingParameters>& encodings,
                                            int spatialLayersSent) {
  std::vector<proto::VideoLayer> layers;
  // Also protects the front() call below.
  if (encodings.empty()) return layers;

  const auto& first = encodings.front();
  if (const auto mode = scalabilityModeFromString(first.scalabilityMode)) {
    // The default of one sent layer reduces a three-layer mode to a single HIGH entry. A request
    // beyond what the mode defines is capped, and one below 1 is raised to 1.
    const int count = std::clamp(spatialLayersSent, 1, spatial(*mode));
    for (int i = 0; i < count; ++i) {
      // Each step halves the sides and divides the bitrate by three, rounding sizes down and
      // bitrate up. With three layers, 1280x720 at 3,000,000 bps gives 1280x720 at 3,000,000,
      // 640x360 at 1,000,000 and 320x180 at 333,334. Subtracting the step from HIGH relies on the
      // quality values being consecutive.
      const double divisor = std::pow(2.0, i);
      const double bitrate = first.maxBitrateBps ? std::ceil(*first.maxBitrateBps / std::pow(3.0, i)) : 0.0;
      layers.push_back(makeLayer(static_cast<proto::VideoQuality>(proto::HIGH - i),
                                 layerField(std::floor(dimensions.width / divisor), "width"),
                                 layerField(std::floor(dimensions.height / divisor), "height"),
                                 layerField(bitrate, "bitrate")));
    }
    return layers;
  }

  for (const auto& encoding : encodings) {
    // Paused encodings are left out, so the result can be shorter than the input or empty.
    if (!encoding.isActive) continue;
    // An absent factor means full size. A factor of 4 turns 1280x720 into 320x180.
    const double scale = encoding.scaleResolutionDownBy.value_or(1.0);
    if (!std::isfinite(scale) || scale <= 0) rejectInput("Scale-down factor out of range: " + std::to_string(scale));
    layers.push_back(makeLayer(videoQualityForRid(encoding.rid),
                               layerField(std::floor(dimensions.width / scale), "width"),
                               layerField(std::floor(dimensions.height / scale), "height"),
                               layerBitrate(encoding.maxBitrateBps)));
  }
  return layers;
}

// An absent rid compares unequal to both names and falls through to HIGH, which suits the
// single-encoding paths. The top layer of a two-layer simulcast carries "h" and is therefore
// MEDIUM.
proto::VideoQuality videoQualityForRid(const std::optional<std::string>& rid) {
  if (rid == "q") return proto::LOW;
  if (rid == "h") return proto::MEDIUM;
  return proto::HIGH;
}

// The views point at string literals, so callers may keep them.
std::optional<std::string_view> ridForVideoQuality(proto::VideoQuality quality) {
  switch (quality) {
    case proto::LOW: return "q";
    case proto::MEDIUM: return "h";
    case proto::HIGH: return "f";
    default: return std::nullopt;
  }
}

}  // namespace zentrel

#pragma once

#include <zentrel/audio_encoding.h>
#include <zentrel/dimensions.h>
#include <zentrel/scalability_mode.h>
#include <zentrel/video_codec.h>
#include <zentrel/video_encoding.h>
#include <zentrel/video_parameters.h>
#include <zentrel/video_publish_options.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rtp_parameters.h"
#include "zentrel_models.pb.h"

// How a video track is sent: the sender encodings (simulcast layers) for a
// capture size and publish options, and the layer list announced to the
// server. Every function is pure and may be called from any thread.
namespace zentrel {

/// Spatial layers this engine sends for one scalable (SVC) encoding. VP9
/// leaves it as a single layer, so announcing the three of an "L3T3" mode
/// would promise the server layers that never arrive.
inline constexpr int engineSpatialLayers = 1;

/// The presets a capture of this size takes its top encoding from: the
/// screen-share presets, else the 16:9 or 4:3 list, whichever ratio is
/// nearer (a tie goes to 4:3).
std::span<const VideoParameters> presetsForCapture(Dimensions dimensions, bool isScreenShare);

/// The encoding of the first preset at least as wide as the capture's
/// longer side, else of the last preset. None, logged, for an empty list.
std::optional<VideoEncoding> computeSuggestedPreset(Dimensions dimensions, std::span<const VideoParameters> presets);

/// One sender encoding; absent arguments leave their fields unset.
rtc::RtpEncodingParameters makeSenderEncoding(std::optional<std::string> rid, std::optional<VideoEncoding> encoding,
                                              std::optional<double> scaleDownBy, bool active,
                                              std::optional<ScalabilityMode> scalabilityMode);
/// The same for audio, which has no frame rate.
rtc::RtpEncodingParameters makeSenderEncoding(std::optional<std::string> rid, std::optional<AudioEncoding> encoding,
                                              std::optional<double> scaleDownBy, bool active,
                                              std::optional<ScalabilityMode> scalabilityMode);

/// Active encodings for the first three entries of `layers`, with rids "q",
/// "h", "f" in that order, each scaled down from the capture by the ratio
/// of the longer sides. Throws `ZentrelError(invalidParameter)` for an
/// entry whose longer side is not positive.
std::vector<rtc::RtpEncodingParameters> senderEncodings(Dimensions dimensions,
                                                        std::span<const VideoParameters> layers);

/// The sender encodings of a video track captured at `dimensions`.
///
/// A scalable codec (the override codec, else the preferred one) gets one
/// "L3T3_KEY" encoding; with simulcast off there is one encoding without a
/// rid; otherwise simulcast layers named "q", "h", "f" from the bottom:
/// three from 960 pixels on the longer side (when two lower layers are
/// known), two from 480, else one. H.264 and VP8 are not scalable and take
/// the simulcast path.
///
/// Throws `ZentrelError(invalidParameter)` for input the arithmetic cannot
/// serve: a capture side that is not positive, a simulcast layer without
/// size, a screen-share encoding of 0 frames per second.
std::vector<rtc::RtpEncodingParameters> computeVideoEncodings(Dimensions dimensions,
                                                              const std::optional<VideoPublishOptions>& publishOptions,
                                                              bool isScreenShare,
                                                              const std::optional<VideoCodec>& overrideVideoCodec);

/// The layers announced to the server for these sender encodings.
///
/// A scalable encoding (the first one carries a known scalability mode)
/// announces one layer per spatial layer really sent, at most
/// `spatialLayersSent`, halving the size each step from HIGH down.
/// Otherwise each active encoding is one layer, its quality named by its
/// rid. Throws `ZentrelError(invalidParameter)` when a size or bitrate does
/// not fit the layer's unsigned 32-bit fields.
std::vector<proto::VideoLayer> serverLayers(Dimensions dimensions,
                                            const std::vector<rtc::RtpEncodingParameters>& encodings,
                                            int spatialLayersSent = engineSpatialLayers);

/// The quality a simulcast rid stands for: "q" LOW, "h" MEDIUM, "f" HIGH,
/// anything else (or no rid) HIGH. The server's quality requests map back
/// through `ridForVideoQuality`, so both directions agree.
proto::VideoQuality videoQualityForRid(const std::optional<std::string>& rid);
/// "q", "h" or "f" for LOW, MEDIUM, HIGH; none for OFF.
std::optional<std::string_view> ridForVideoQuality(proto::VideoQuality quality);

}  // namespace zentrel

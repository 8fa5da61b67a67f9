/*
 * Checks the path from a capture size and publish options to sender encodings, and from those to
 * the layers announced to the server. The early tests fix what that path builds on: preset tables,
 * scalability modes and size arithmetic. Then come the choice of a suggested preset,
 * computeVideoEncodings and serverLayers. Several serverLayers rows take their input from
 * computeVideoEncodings, so a change there can show up in both tests. Expected encodings are built
 * with makeSenderEncoding, whose field mapping the last test checks separately.
 */
#include "video/video_encodings.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace zentrel::rtc {

// Readable failures for encoding lists.
void PrintTo(const RtpEncodingParameters& e, std::ostream* os) {
  *os << "{rid: " << e.rid.value_or("-") << ", active: " << e.isActive
      << ", scale: " << (e.scaleResolutionDownBy ? std::to_string(*e.scaleResolutionDownBy) : "-")
      << ", bps: " << (e.maxBitrateBps ? std::to_string(*e.maxBitrateBps) : "-")
      << ", fps: " << (e.maxFramerate ? std::to_string(*e.maxFramerate) : "-")
      << ", mode: " << e.scalabilityMode.value_or("-") << "}";
}

}  // namespace zentrel::rtc

namespace zentrel {
namespace {

using Encoding = rtc::RtpEncodingParameters;

TEST(VideoPresetsTest, PresetTables) {
  // Size, bit rate and frame rate are written out as literals, so a changed preset fails here even
  // though later tests compare against the named constants.
  struct Row {
    const char* name;
    const VideoParameters& preset;
    Dimensions size;
    int maxBitrate;
    int maxFps;
  };
  const Row rows[] = {
      {"H90_169", VideoParameters::presetH90_169, {160, 90}, 90000, 15},
      {"H180_169", VideoParameters::presetH180_169, {320, 180}, 160000, 15},
      {"H216_169", VideoParameters::presetH216_169, {384, 216}, 180000, 15},
      {"H360_169", VideoParameters::presetH360_169, {640, 360}, 450000, 20},
      {"H540_169", VideoParameters::presetH540_169, {960, 540}, 800000, 25},
      {"H720_169", VideoParameters::presetH720_169, {1280, 720}, 1700000, 30},
      {"H1080_169", VideoParameters::presetH1080_169, {1920, 1080}, 3000000, 30},
      {"H1440_169", VideoParameters::presetH1440_169, {2560, 1440}, 5000000, 30},
      {"H2160_169", VideoParameters::presetH2160_169, {3840, 2160}, 8000000, 30},
      {"H120_43", VideoParameters::presetH120_43, {160, 120}, 70000, 15},
      {"H180_43", VideoParameters::presetH180_43, {240, 180}, 125000, 15},
      {"H240_43", VideoParameters::presetH240_43, {320, 240}, 140000, 15},
      {"H360_43", VideoParameters::presetH360_43, {480, 360}, 330000, 20},
      {"H480_43", VideoParameters::presetH480_43, {640, 480}, 500000, 20},
      {"H540_43", VideoParameters::presetH540_43, {720, 540}, 600000, 25},
      {"H720_43", VideoParameters::presetH720_43, {960, 720}, 1300000, 30},
      {"H1080_43", VideoParameters::presetH1080_43, {1440, 1080}, 2300000, 30},
      {"H1440_43", VideoParameters::presetH1440_43, {1920, 1440}, 3800000, 30},
      {"ScreenShareH360FPS3", VideoParameters::presetScreenShareH360FPS3, {640, 360}, 200000, 3},
      {"ScreenShareH720FPS5", VideoParameters::presetScreenShareH720FPS5, {1280, 720}, 400000, 5},
      {"ScreenShareH720FPS15", VideoParameters::presetScreenShareH720FPS15, {1280, 720}, 1500000, 15},
      {"ScreenShareH1080FPS15", VideoParameters::presetScreenShareH1080FPS15, {1920, 1080}, 2500000, 15},
      {"ScreenShareH1080FPS30", VideoParameters::presetScreenShareH1080FPS30, {1920, 1080}, 4000000, 30},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.preset, (VideoParameters{row.size, {row.maxBitrate, row.maxFps}})) << row.name;
  }

  // The lists hold the presets in table order: 16:9 rows 0-8, 4:3 rows 9-17,
  // screen share rows 18-22.
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(VideoParameters::presets169[i], rows[i].preset) << i;
    EXPECT_EQ(VideoParameters::presets43[i], rows[9 + i].preset) << i;
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(VideoParameters::presetsScreenShare[i], rows[18 + i].preset) << i;
  // Index 0 is the lower layer and index 1 the middle one. For a 1280x720 camera with default
  // options they become rids q and h, below a full-size layer with the suggested preset's
  // encoding.
  EXPECT_EQ(VideoParameters::defaultSimulcastPresets169[0], VideoParameters::presetH180_169);
  EXPECT_EQ(VideoParameters::defaultSimulcastPresets169[1], VideoParameters::presetH360_169);
  EXPECT_EQ(VideoParameters::defaultSimulcastPresets43[0], VideoParameters::presetH180_43);
  EXPECT_EQ(VideoParameters::defaultSimulcastPresets43[1], VideoParameters::presetH360_43);
}

// Each mode must survive the way from raw value to text and back. Raw values 1 to 3 are accepted,
// so 0 and 4 test both edges.
TEST(VideoPresetsTest, ScalabilityModes) {
  struct Row {
    int raw;
    const char* text;
  };
  const Row rows[] = {{1, "L3T3"}, {2, "L3T3_KEY"}, {3, "L3T3_KEY_SHIFT"}};
  for (const auto& row : rows) {
    const auto mode = scalabilityModeFromRawValue(row.raw);
    ASSERT_TRUE(mode.has_value()) << row.raw;
    EXPECT_EQ(rawStringValue(*mode), row.text);
    EXPECT_EQ(toString(*mode), std::string("ScalabilityMode(") + row.text + ")");
    EXPECT_EQ(scalabilityModeFromString(row.text), mode);
    EXPECT_EQ(spatial(*mode), 3);
    EXPECT_EQ(temporal(*mode), 3);
  }
  EXPECT_EQ(scalabilityModeFromRawValue(0), std::nullopt);
  EXPECT_EQ(scalabilityModeFromRawValue(4), std::nullopt);
  // Mode text is matched exactly, case included. A mode outside the three, or no text at all, also
  // gives nullopt.
  EXPECT_EQ(scalabilityModeFromString("l3t3"), std::nullopt);
  EXPECT_EQ(scalabilityModeFromString("L1T3"), std::nullopt);
  EXPECT_EQ(scalabilityModeFromString(std::nullopt), std::nullopt);
}

TEST(VideoPresetsTest, AspectFitAndEncodeSafeSizes) {
  // A 390 x 844 screen fitted into 1920: 887.2 truncated, then made even.
  EXPECT_EQ((Dimensions{390, 844}).aspectFit(1920), (Dimensions{887, 1920}));
  EXPECT_EQ((Dimensions{390, 844}).aspectFit(1920).toEncodeSafeDimensions(), (Dimensions{888, 1920}));
  EXPECT_EQ((Dimensions{1280, 720}).aspectFit(640), (Dimensions{640, 360}));
  // An empty size comes back unchanged, although its longer side of 0 could not serve as a
  // divisor.
  EXPECT_EQ((Dimensions{0, 0}).aspectFit(640), (Dimensions{0, 0}));
  // Each side is handled on its own, with a minimum of 16 and rounding up to an even number: 3 and
  // 15 become 16, 17 becomes 18, and 1080 stays.
  EXPECT_EQ((Dimensions{3, 15}).toEncodeSafeDimensions(), (Dimensions{16, 16}));
  EXPECT_EQ((Dimensions{17, 1080}).toEncodeSafeDimensions(), (Dimensions{18, 1080}));
}

// Two steps are checked together: presetsForCapture picks the list by source and aspect ratio,
// then computeSuggestedPreset picks an entry by the longer side, so portrait and landscape give
// the same answer.
TEST(VideoEncodingsTest, SuggestedPresetForCaptureSize) {
  struct Case {
    Dimensions capture;
    bool isScreenShare;
    // The front element identifies the list, since each of the three begins with a different
    // preset.
    const VideoParameters* firstOfList;
    VideoEncoding expected;
  };
  // For 1000x1000 the 4:3 widths run 960, then 1440, so 1440x1080 is the first that is wide
  // enough. Two screen share presets are 1920 wide: a 1920x1080 capture takes the earlier one at
  // 15 fps, while 2560 exceeds them all and takes the last, at 30 fps.
  const Case cases[] = {
      // The first preset at least as wide as the longer side.
      {{1280, 720}, false, &VideoParameters::presetH90_169, VideoParameters::presetH720_169.encoding},
      {{720, 1280}, false, &VideoParameters::presetH90_169, VideoParameters::presetH720_169.encoding},
      {{1281, 720}, false, &VideoParameters::presetH90_169, VideoParameters::presetH1080_169.encoding},
      // A square is nearer 4:3.
      {{1000, 1000}, false, &VideoParameters::presetH120_43, VideoParameters::presetH1080_43.encoding},
      // Wider than every preset: the last one.
      {{4000, 3000}, false, &VideoParameters::presetH120_43, VideoParameters::presetH1440_43.encoding},
      {{7680, 4320}, false, &VideoParameters::presetH90_169, VideoParameters::presetH2160_169.encoding},
      {{1920, 1080}, true, &VideoParameters::presetScreenShareH360FPS3,
       VideoParameters::presetScreenShareH1080FPS15.encoding},
      {{2560, 1440}, true, &VideoParameters::presetScreenShareH360FPS3,
       VideoParameters::presetScreenShareH1080FPS30.encoding},
  };
  for (const auto& c : cases) {
    const auto presets = presetsForCapture(c.capture, c.isScreenShare);
    ASSERT_FALSE(presets.empty());
    EXPECT_EQ(presets.front(), *c.firstOfList) << c.capture.description();
    EXPECT_EQ(computeSuggestedPreset(c.capture, presets), c.expected) << c.capture.description();
  }

  test::LogCapture logs;
  EXPECT_EQ(computeSuggestedPreset({640, 480}, {}), std::nullopt);
  EXPECT_TRUE(logs.contains("presets is empty"));
}

// Builds one expected simulcast layer, active and without a scalability mode. Rows without
// simulcast call makeSenderEncoding directly, since they have neither rid nor scale.
Encoding layer(const char* rid, double scale, VideoEncoding encoding) {
  return makeSenderEncoding(std::string(rid), encoding, scale, true, std::nullopt);
}

// Each row gives the complete list of encodings, lowest layer first. VP9 and AV1 give one encoding
// with L3T3_KEY and no rid. The other codecs give one to three layers by capture size, or a single
// encoding without rid when simulcast is off.
TEST(VideoEncodingsTest, EncodingsForCaptureAndOptions) {
  const auto svcOf = [](VideoCodec codec) {
    VideoPublishOptions options;
    options.preferredCodec = codec;
    return options;
  };
  VideoPublishOptions noSimulcast;
  noSimulcast.simulcast = false;
  VideoPublishOptions custom;
  // This encoding goes to the full-size layer only. After sorting, the layers run 180, 360, 540:
  // the first two fill q and h at scales 1920 / 320 = 6 and 1920 / 640 = 3, and the third goes
  // unused.
  custom.encoding = VideoEncoding{2'000'000, 24};
  custom.simulcastLayers = {VideoParameters::presetH540_169, VideoParameters::presetH180_169,
                            VideoParameters::presetH360_169};  // sorted before use
  VideoPublishOptions screenEncoding;
  // The lower screen share layer has half the size and 3 fps, so its bit rate is the top one
  // divided by 2 * 2 * (6 / 3) = 8, which is 750000. With the default 2500000 at 15 fps the
  // divisor is 2 * 2 * 5 = 20, which gives 125000.
  screenEncoding.screenShareEncoding = VideoEncoding{6'000'000, 6};

  const VideoEncoding e720 = VideoParameters::presetH720_169.encoding;
  const VideoEncoding e180 = VideoParameters::presetH180_169.encoding;
  const VideoEncoding e360 = VideoParameters::presetH360_169.encoding;

  struct Case {
    const char* name;
    Dimensions capture;
    std::optional<VideoPublishOptions> options;
    bool isScreenShare;
    // When set, this replaces the preferred codec of the options, and can turn simulcast into a
    // scalable encoding or the reverse.
    std::optional<VideoCodec> overrideCodec;
    std::vector<Encoding> expected;
  };
  // A lower camera layer's scale is the longer capture side divided by the preset's width, such as
  // 640 / 240 or 959 / 320. The top layer has scale 1. A camera gets three layers from 960 up, two
  // from 480 up and one below that; a default screen share has two even at 1920.
  const Case cases[] = {
      {"720p camera, defaults", {1280, 720}, std::nullopt, false, std::nullopt,
       {layer("q", 4.0, e180), layer("h", 2.0, e360), layer("f", 1.0, e720)}},
      {"portrait camera", {720, 1280}, std::nullopt, false, std::nullopt,
       {layer("q", 4.0, e180), layer("h", 2.0, e360), layer("f", 1.0, e720)}},
      // Two layers are "q" and "h", the first two rids, like the three-layer case.
      {"640x480 camera", {640, 480}, std::nullopt, false, std::nullopt,
       {layer("q", 640.0 / 240, VideoParameters::presetH180_43.encoding),
        layer("h", 1.0, VideoParameters::presetH480_43.encoding)}},
      {"320x240 camera", {320, 240}, std::nullopt, false, std::nullopt,
       {layer("q", 1.0, VideoParameters::presetH240_43.encoding)}},
      // Layer-count thresholds on the longer side: 960 and 480.
      {"960 wide", {960, 540}, std::nullopt, false, std::nullopt,
       {layer("q", 3.0, e180), layer("h", 1.5, e360), layer("f", 1.0, VideoParameters::presetH540_169.encoding)}},
      {"959 wide", {959, 540}, std::nullopt, false, std::nullopt,
       {layer("q", 959.0 / 320, e180), layer("h", 1.0, VideoParameters::presetH540_169.encoding)}},
      {"480 wide", {480, 270}, std::nullopt, false, std::nullopt, {layer("q", 1.5, e180), layer("h", 1.0, e360)}},
      {"479 wide", {479, 270}, std::nullopt, false, std::nullopt, {layer("q", 1.0, e360)}},
      {"screen share 1080p, defaults", {1920, 1080}, std::nullopt, true, std::nullopt,
       // The default layer's 125000 bps is raised to the 150000 floor.
       {layer("q", 2.0, {150000, 3}), layer("h", 1.0, VideoParameters::presetScreenShareH1080FPS15.encoding)}},
      {"screen share above the floor", {1280, 720}, screenEncoding, true, std::nullopt,
       {layer("q", 2.0, {750000, 3}), layer("h", 1.0, {6'000'000, 6})}},
      {"custom encoding and unsorted layers", {1920, 1080}, custom, false, std::nullopt,
       {layer("q", 6.0, e180), layer("h", 3.0, e360), layer("f", 1.0, {2'000'000, 24})}},
      {"simulcast off", {1280, 720}, noSimulcast, false, std::nullopt,
       {makeSenderEncoding(std::nullopt, e720, std::nullopt, true, std::nullopt)}},
      {"VP9 is scalable", {1280, 720}, svcOf(VideoCodec::vp9()), false, std::nullopt,
       {makeSenderEncoding(std::nullopt, e720, std::nullopt, true, ScalabilityMode::L3T3_KEY)}},
      {"AV1 override wins over VP8", {1280, 720}, svcOf(VideoCodec::vp8()), false, VideoCodec::av1(),
       {makeSenderEncoding(std::nullopt, e720, std::nullopt, true, ScalabilityMode::L3T3_KEY)}},
      {"VP8 override wins over VP9", {1280, 720}, svcOf(VideoCodec::vp9()), false, VideoCodec::vp8(),
       {layer("q", 4.0, e180), layer("h", 2.0, e360), layer("f", 1.0, e720)}},
      {"H.264 takes simulcast", {1280, 720}, svcOf(VideoCodec::h264()), false, std::nullopt,
       {layer("q", 4.0, e180), layer("h", 2.0, e360), layer("f", 1.0, e720)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(computeVideoEncodings(c.capture, c.options, c.isScreenShare, c.overrideCodec), c.expected) << c.name;
  }
}

// Bad input must end in a ZentrelError of type invalidParameter, not in encodings with a
// meaningless scale or bit rate.
TEST(VideoEncodingsTest, InputOutsideTheArithmeticIsRefused) {
  VideoPublishOptions stillScreen;
  stillScreen.screenShareEncoding = VideoEncoding{1'000'000, 0};
  VideoPublishOptions emptyLayer;
  emptyLayer.simulcastLayers = {VideoParameters{Dimensions::zero, {100000, 15}}};

  struct Case {
    const char* name;
    Dimensions capture;
    std::optional<VideoPublishOptions> options;
    bool isScreenShare;
  };
  const Case cases[] = {
      {"no size", Dimensions::zero, std::nullopt, false},
      {"negative width", {-1280, 720}, std::nullopt, false},
      {"zero frame rate screen share", {1920, 1080}, stillScreen, true},
      {"layer without size", {1280, 720}, emptyLayer, false},
  };
  for (const auto& c : cases) {
    // A try block instead of EXPECT_THROW gives access to the exception, whose type is part of the
    // check. Reaching ADD_FAILURE means that nothing was thrown.
    try {
      computeVideoEncodings(c.capture, c.options, c.isScreenShare, std::nullopt);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ZentrelError& e) {
      EXPECT_EQ(e.type(), ZentrelErrorType::invalidParameter) << c.name;
    }
  }
  // Below 480 pixels the lower layers are not used, so their size does not matter.
  EXPECT_EQ(computeVideoEncodings({320, 240}, emptyLayer, false, std::nullopt).size(), 1u);
}

// Holds the compared fields of a proto::VideoLayer, because generated protobuf messages have no
// operator== to compare lists with.
struct ExpectedLayer {
  proto::VideoQuality quality;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bitrate;

  bool operator==(const ExpectedLayer&) const = default;
};

// Keeps the order of the layers, which the expected lists rely on, and checks on the way that each
// ssrc is 0.
std::vector<ExpectedLayer> describeLayers(const std::vector<proto::VideoLayer>& layers) {
  std::vector<ExpectedLayer> result;
  for (const auto& l : layers) {
    EXPECT_EQ(l.ssrc(), 0u);
    result.push_back({l.quality(), l.width(), l.height(), l.bitrate()});
  }
  return result;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExpectedLayer.
void PrintTo(const ExpectedLayer& l, std::ostream* os) {
  *os << proto::VideoQuality_Name(l.quality) << " " << l.width << "x" << l.height << " @" << l.bitrate;
}

// Simulcast layers take their quality from the rid and their size from the capture size divided by
// the scale: 640x480 at 640 / 240 gives 240x180 for q.
TEST(VideoEncodingsTest, ServerLayers) {
  VideoPublishOptions vp9;
  vp9.preferredCodec = VideoCodec::vp9();
  VideoPublishOptions noSimulcast;
  noSimulcast.simulcast = false;
  const auto camera720 = computeVideoEncodings({1280, 720}, std::nullopt, false, std::nullopt);
  auto middleOff = camera720;
  // Encodings are ordered q, h, f, so index 1 is the MEDIUM layer. The other two must keep their
  // qualities when it is left out.
  middleOff[1].isActive = false;
  const auto svc720 = computeVideoEncodings({1280, 720}, vp9, false, std::nullopt);

  struct Case {
    const char* name;
    Dimensions capture;
    std::vector<Encoding> encodings;
    int spatialLayersSent;
    std::vector<ExpectedLayer> expected;
  };
  // With three spatial layers the list runs from HIGH down, unlike simulcast. Each step halves the
  // size, rounding down (1281 to 640 to 320), and takes a third of the bit rate: 1700000 / 3 gives
  // 566667 and 1700000 / 9 gives 188889. An encoding without a bit rate is announced with 0, and
  // one without a scale at capture size.
  const Case cases[] = {
      {"three simulcast layers", {1280, 720}, camera720, engineSpatialLayers,
       {{proto::LOW, 320, 180, 160000}, {proto::MEDIUM, 640, 360, 450000}, {proto::HIGH, 1280, 720, 1700000}}},
      // Two layers announce LOW and MEDIUM: the qualities of their rids.
      {"two layers", {640, 480}, computeVideoEncodings({640, 480}, std::nullopt, false, std::nullopt),
       engineSpatialLayers, {{proto::LOW, 240, 180, 125000}, {proto::MEDIUM, 640, 480, 500000}}},
      {"screen share", {1920, 1080}, computeVideoEncodings({1920, 1080}, std::nullopt, true, std::nullopt),
       engineSpatialLayers, {{proto::LOW, 960, 540, 150000}, {proto::MEDIUM, 1920, 1080, 2500000}}},
      {"one small layer", {320, 240}, computeVideoEncodings({320, 240}, std::nullopt, false, std::nullopt),
       engineSpatialLayers, {{proto::LOW, 320, 240, 140000}}},
      {"inactive layer left out", {1280, 720}, middleOff, engineSpatialLayers,
       {{proto::LOW, 320, 180, 160000}, {proto::HIGH, 1280, 720, 1700000}}},
      {"simulcast off", {1280, 720}, computeVideoEncodings({1280, 720}, noSimulcast, false, std::nullopt),
       engineSpatialLayers, {{proto::HIGH, 1280, 720, 1700000}}},
      // This engine sends VP9 as one spatial layer and announces just that.
      {"VP9 as sent here", {1280, 720}, svc720, engineSpatialLayers, {{proto::HIGH, 1280, 720, 1700000}}},
      {"VP9 with three spatial layers", {1281, 721}, svc720, 3,
       {{proto::HIGH, 1281, 721, 1700000}, {proto::MEDIUM, 640, 360, 566667}, {proto::LOW, 320, 180, 188889}}},
      {"unknown rid, no scale, no bitrate", {1281, 721},
       {makeSenderEncoding(std::string("x"), std::optional<VideoEncoding>(), std::nullopt, true, std::nullopt)},
       engineSpatialLayers, {{proto::HIGH, 1281, 721, 0}}},
      {"no rid, scaled", {1280, 720},
       {makeSenderEncoding(std::nullopt, VideoEncoding{900000, 30}, 2.0, true, std::nullopt)},
       engineSpatialLayers, {{proto::HIGH, 640, 360, 900000}}},
      {"no encodings", {1280, 720}, {}, engineSpatialLayers, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeLayers(serverLayers(c.capture, c.encodings, c.spatialLayersSent)), c.expected) << c.name;
  }

  auto unknownMode = makeSenderEncoding(std::nullopt, VideoEncoding{900000, 30}, std::nullopt, true, std::nullopt);
  // scalabilityModeFromString does not accept L1T3, and the encoding is announced as a single HIGH
  // layer at capture size.
  unknownMode.scalabilityMode = "L1T3";
  EXPECT_EQ(describeLayers(serverLayers({1280, 720}, {unknownMode})),
            (std::vector<ExpectedLayer>{{proto::HIGH, 1280, 720, 900000}}));
}

// A layer needs a usable scale and values that fit an unsigned 32-bit field; otherwise
// serverLayers throws. The tiny scale asks for a width of 1280 / 1e-9, about 1.28e12, far above
// the limit of 4294967295.
TEST(VideoEncodingsTest, LayersThatDoNotFitAreRefused) {
  auto zeroScale = makeSenderEncoding(std::string("q"), VideoEncoding{100000, 15}, 0.0, true, std::nullopt);
  auto tinyScale = makeSenderEncoding(std::string("q"), VideoEncoding{100000, 15}, 1e-9, true, std::nullopt);
  auto negativeBitrate = makeSenderEncoding(std::string("q"), VideoEncoding{-1, 15}, 1.0, true, std::nullopt);
  // The empty optional is typed because makeSenderEncoding also takes an AudioEncoding, and a bare
  // nullopt would not tell which kind is meant.
  auto hugeBitrate = makeSenderEncoding(std::string("q"), std::optional<VideoEncoding>(), 1.0, true, std::nullopt);
  // The widening to 64 bits comes before the addition; in 32 bits, max + 1 would wrap to 0 and
  // miss the limit.
  hugeBitrate.maxBitrateBps = std::int64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  for (const auto& encoding : {zeroScale, tinyScale, negativeBitrate, hugeBitrate}) {
    EXPECT_THROW(serverLayers({1280, 720}, {encoding}), ZentrelError);
  }
  hugeBitrate.maxBitrateBps = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(serverLayers({1280, 720}, {hugeBitrate}).at(0).bitrate(), std::numeric_limits<std::uint32_t>::max());
}

// The two mappings must be inverse for q, h and f. A missing rid counts as HIGH, as in the row
// with simulcast off, while OFF has no rid.
TEST(VideoEncodingsTest, RidsAndQualitiesAgree) {
  for (const char* rid : {"q", "h", "f"}) {
    EXPECT_EQ(ridForVideoQuality(videoQualityForRid(std::string(rid))), rid);
  }
  EXPECT_EQ(videoQualityForRid(std::nullopt), proto::HIGH);
  EXPECT_EQ(ridForVideoQuality(proto::OFF), std::nullopt);
}

TEST(VideoEncodingsTest, SenderEncodingFields) {
  const auto video = makeSenderEncoding(std::string("h"), VideoEncoding{450000, 20}, 2.0, false, ScalabilityMode::L3T3);
  EXPECT_EQ(video.rid, "h");
  EXPECT_FALSE(video.isActive);
  EXPECT_EQ(video.scaleResolutionDownBy, 2.0);
  EXPECT_EQ(video.maxBitrateBps, 450000);
  EXPECT_EQ(video.maxFramerate, 20);
  EXPECT_EQ(video.scalabilityMode, "L3T3");

  // An audio encoding fills in the bit rate; scale, frame rate and mode stay empty.
  const auto audio = makeSenderEncoding(std::nullopt, AudioEncoding::presetMusic, std::nullopt, true, std::nullopt);
  EXPECT_EQ(audio, (Encoding{std::nullopt, true, std::nullopt, 48000, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace zentrel

/*
 * Runs selectCaptureFormat over a table of cases and compares the format it returns with the
 * expected one. A row pairs a list of offered formats with a wish, made of an optional preferred
 * format, a size and a rate, which the loop copies into CameraCaptureOptions. PrintTo lets gtest
 * show a mismatch as readable text.
 */
#include "video/capture_format_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace zentrel {

// gtest finds this by argument-dependent lookup, so it has to stay in the format's own namespace
// and outside the unnamed one below.
void PrintTo(const VideoCaptureFormat& format, std::ostream* os) {
  *os << format.dimensions.width << "x" << format.dimensions.height << " " << format.pixelFormat << " "
      << format.fps;
}

namespace {

// 1280x720 and 640x480 each appear twice at different rates, so a matching size alone does not
// settle the answer for them.
const std::vector<VideoCaptureFormat> webcam = {
    {{640, 480}, "YUYV", 30},  {{640, 480}, "YUYV", 15}, {{320, 240}, "YUYV", 30},
    {{1280, 720}, "YUYV", 10}, {{1280, 720}, "MJPG", 30}, {{1920, 1080}, "MJPG", 30},
};

TEST(CaptureFormatSelectionTest, PicksThePreferredFormatOrTheClosestOne) {
  struct Case {
    const char* name;
    std::vector<VideoCaptureFormat> supported;
    // Without a preference, size and rate decide. A preferred fps of 0 matches on size and pixel
    // format, and the wished rate then chooses: for 12, 15 is 3 away and 30 is 18 away. A
    // preference that is not offered is passed over.
    std::optional<VideoCaptureFormat> preferred;
    Dimensions dimensions;
    int fps;
    // Nothing is expected only when the list of offered formats is empty.
    std::optional<VideoCaptureFormat> expected;
  };
  const std::vector<Case> cases = {
      {"exact size, rate decides", webcam, std::nullopt, {1280, 720}, 30, VideoCaptureFormat{{1280, 720}, "MJPG", 30}},
      {"exact size and rate", webcam, std::nullopt, {1280, 720}, 10, VideoCaptureFormat{{1280, 720}, "YUYV", 10}},
      {"closest size", webcam, std::nullopt, {640, 360}, 30, VideoCaptureFormat{{640, 480}, "YUYV", 30}},
      {"size before rate", webcam, std::nullopt, {1280, 700}, 30, VideoCaptureFormat{{1280, 720}, "MJPG", 30}},
      {"larger than any", webcam, std::nullopt, {3840, 2160}, 30, VideoCaptureFormat{{1920, 1080}, "MJPG", 30}},
      {"preferred, offered", webcam, VideoCaptureFormat{{640, 480}, "YUYV", 15}, {1280, 720}, 30,
       VideoCaptureFormat{{640, 480}, "YUYV", 15}},
      {"preferred without rate takes the closest rate", webcam, VideoCaptureFormat{{640, 480}, "YUYV", 0},
       {1280, 720}, 12, VideoCaptureFormat{{640, 480}, "YUYV", 15}},
      {"preferred size not offered", webcam, VideoCaptureFormat{{800, 600}, "YUYV", 30}, {1280, 720}, 30,
       VideoCaptureFormat{{1280, 720}, "MJPG", 30}},
      {"preferred pixel format not offered", webcam, VideoCaptureFormat{{1920, 1080}, "YUYV", 30}, {320, 240}, 30,
       VideoCaptureFormat{{320, 240}, "YUYV", 30}},
      {"preferred rate not offered", webcam, VideoCaptureFormat{{640, 480}, "YUYV", 60}, {640, 480}, 14,
       VideoCaptureFormat{{640, 480}, "YUYV", 15}},
      {"uncompressed wins a tie", {{{1280, 720}, "MJPG", 30}, {{1280, 720}, "YUYV", 30}}, std::nullopt, {1280, 720},
       30, VideoCaptureFormat{{1280, 720}, "YUYV", 30}},
      {"rate unknown", {{{640, 480}, "YUYV", 0}}, std::nullopt, {1280, 720}, 30, VideoCaptureFormat{{640, 480}, "YUYV", 0}},
      {"nothing offered", {}, VideoCaptureFormat{{640, 480}, "YUYV", 30}, {1280, 720}, 30, std::nullopt},
  };
  for (const auto& c : cases) {
    CameraCaptureOptions options;
    options.preferredFormat = c.preferred;
    options.dimensions = c.dimensions;
    options.fps = c.fps;
    EXPECT_EQ(selectCaptureFormat(c.supported, options), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zentrel

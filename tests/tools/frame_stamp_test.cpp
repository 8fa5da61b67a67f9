/*
 * Checks that the counter and capture time drawn into a picture can be read back after what
 * happens to it on the way to a viewer: scaling, JPEG and VP8. Most frames come from the test
 * pattern, which stamps them itself; a test reads the stamp before the treatment and compares it
 * with the one read after. Reading gives an optional, which keeps "no stamp found" apart from
 * "wrong stamp". The remaining tests cover the clock's wrap and pictures that must yield no stamp.
 */
#include "frame_stamp.h"

#include "broadcast/broadcast_image_codec.h"
#include "test_pattern_source.h"

#include <zentrel/pixel_buffer.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zentrel::tools {
namespace {

// The extension's test pattern, which stamps every frame it draws: moving
// bars, a bouncing box and digits around the stamp, as a viewer gets them.
std::vector<std::shared_ptr<PixelBuffer>> patternFrames(int width, int height, int count) {
  // One source draws all the frames, and the loop index is the frame number that ends up in the
  // stamp's counter. Each frame has its own buffer, so later drawing leaves earlier frames alone.
  extension::TestPatternSource source(width, height);
  std::vector<std::shared_ptr<PixelBuffer>> frames;
  for (int i = 0; i < count; ++i) {
    auto buffer = PixelBuffer::create(width, height, PixelBuffer::Initialization::uninitialized);
    source.draw(*buffer, static_cast<std::uint64_t>(i));
    frames.push_back(std::move(buffer));
  }
  return frames;
}

// Half the size, each pixel the mean of four: a layer scaled by 2.
std::shared_ptr<PixelBuffer> halved(const PixelBuffer& source) {
  // An odd last row or column is dropped: 333x187 becomes 166x93, and the highest source row read
  // is 2 * 92 + 1 = 185.
  auto result = PixelBuffer::create(source.width() / 2, source.height() / 2);
  const auto in = source.lockForReading();
  auto out = result->lockForWriting();
  for (int y = 0; y < result->height(); ++y) {
    for (int x = 0; x < result->width(); ++x) {
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int dy = 0; dy < 2; ++dy) {
          // Output pixel (1, 0) averages columns 2 and 3 of rows 0 and 1. Rows are found through
          // bytesPerRow, which may be more than width * 4.
          for (int dx = 0; dx < 2; ++dx) sum += in.baseAddress()[(2 * y + dy) * in.bytesPerRow() + (2 * x + dx) * 4 + c];
        }
        out.baseAddress()[y * out.bytesPerRow() + x * 4 + c] = static_cast<std::uint8_t>(sum / 4);
      }
    }
  }
  return result;
}

TEST(FrameStampTest, ReadsBackWhatWasWrittenAtEverySizeAndScaledByTwo) {
  struct Case {
    int width, height;
    FrameStamp stamp;
  };
  // The stamps are all bits clear, all bits set, only the two end bits of each field set, and
  // mixed patterns, so a bit lost at either end of a field shows.
  const std::vector<Case> cases = {
      {1280, 720, {0, 0}},
      {1920, 1080, {0xFFFF, 0xFFFFFFFF}},
      {1280, 720, {0x8001, 0x80000001}},
      {888, 1920, {1234, 4'000'000'000u}},  // a portrait screen, and a width not divisible by 32
      {333, 187, {0x5A5A, 0xA5A5A5A5}},
      {frameStampMinWidth, frameStampMinHeight, {7, 123456789}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto buffer = patternFrames(c.width, c.height, 1)[0];
    // The pattern has already stamped this frame, so the new stamp must fully replace an older
    // one.
    ASSERT_TRUE(writeFrameStamp(*buffer, c.stamp));
    EXPECT_EQ(readFrameStamp(*buffer), c.stamp);
    // Outside the stamp's band the pattern is untouched: its digits panel
    // stays black in the top-left corner.
    EXPECT_LT(buffer->lockForReading().baseAddress()[2], 40);
    // The halved picture must itself reach the minimum size, which the last case cannot.
    if (c.width >= 2 * frameStampMinWidth && c.height >= 2 * frameStampMinHeight) {
      EXPECT_EQ(readFrameStamp(*halved(*buffer)), c.stamp) << "scaled by 2";
    }
  }
}

TEST(FrameStampTest, TheTestPatternStampsItsFrameNumberAndTheTimeItWasDrawn) {
  const std::uint32_t before = frameStampClockUs();
  const auto frames = patternFrames(1280, 720, 3);
  const std::uint32_t after = frameStampClockUs();
  for (int i = 0; i < 3; ++i) {
    const auto stamp = readFrameStamp(*frames[i]);
    ASSERT_TRUE(stamp) << i;
    EXPECT_EQ(stamp->counter, i);
    // Compares distances from before, not raw clock values, so a wrap during the test does no
    // harm: with before 0xFFFFFFF0, capture 0x10 and after 0x20 it checks 0x20 against 0x30. A
    // capture time earlier than before would turn into a huge distance and fail.
    EXPECT_LE(frameStampElapsedUs(before, stamp->captureTimeUs), frameStampElapsedUs(before, after));
  }
  // Frame numbers past 16 bits wrap.
  extension::TestPatternSource source(640, 360);
  auto buffer = PixelBuffer::create(640, 360);
  // 65541 modulo 65536 leaves 5.
  source.draw(*buffer, 65536 + 5);
  EXPECT_EQ(readFrameStamp(*buffer)->counter, 5);
}

TEST(FrameStampTest, ElapsedTimeCrossesTheClocksWrap) {
  // 0x100 ticks up to the wrap and 0x100 after it; unsigned subtraction gives the sum.
  EXPECT_EQ(frameStampElapsedUs(0xFFFFFF00u, 0x100u), 0x200u);
  EXPECT_EQ(frameStampElapsedUs(1000, 3500), 2500u);
}

// Every cell, changed alone, makes the stamp unreadable: inverted (the
// check fails) or grey (neither dark nor light). A stamp-sized region of
// plain content, and pictures too small, hold none.
TEST(FrameStampTest, ADamagedCellOrNoStampGivesNone) {
  constexpr int width = 640, height = 360;
  auto stamped = PixelBuffer::create(width, height);
  const FrameStamp stamp{0x1234, 0x89ABCDEF};
  ASSERT_TRUE(writeFrameStamp(*stamped, stamp));
  // Shows that the undamaged stamp reads, so each failure below comes from the damage.
  ASSERT_EQ(readFrameStamp(*stamped), stamp);
  const int top = frameStampArea(width, height).top;
  const int cellHeight = (height - top) / 2;
  // Two rows of 32 cells fill the band from top down. Cell 37 is column 5 of the second row, and
  // at a width of 640 it covers x from 100 up to, but not including, 120.
  for (int cell = 0; cell < 64; ++cell) {
    for (const bool grey : {false, true}) {
      SCOPED_TRACE("cell " + std::to_string(cell) + (grey ? " grey" : " inverted"));
      auto damaged = PixelBuffer::create(width, height);
      {
        const auto in = stamped->lockForReading();
        auto out = damaged->lockForWriting();
        // Every round starts from a fresh copy, so exactly one cell differs. Copying the whole
        // block relies on both buffers having the same size and layout.
        std::memcpy(out.baseAddress(), in.baseAddress(), stamped->dataSize());
        const int x0 = (cell % 32) * width / 32, x1 = (cell % 32 + 1) * width / 32;
        const int y0 = top + (cell / 32) * cellHeight;
        for (int y = y0; y < y0 + cellHeight; ++y) {
          for (int x = x0; x < x1; ++x) {
            std::uint8_t* p = out.baseAddress() + y * out.bytesPerRow() + x * 4;
            // The right side is worked out before any channel is assigned, so it inverts the old
            // p[0]. Alpha is left as it was.
            p[0] = p[1] = p[2] = grey ? 128 : static_cast<std::uint8_t>(255 - p[0]);
          }
        }
      }
      EXPECT_EQ(readFrameStamp(*damaged), std::nullopt);
    }
  }

  // A stamp of all zeros or all ones is valid, as the first test shows, so a picture of one colour
  // must not pass for either.
  EXPECT_EQ(readFrameStamp(*PixelBuffer::create(width, height)), std::nullopt) << "black";
  auto white = PixelBuffer::create(width, height);
  std::memset(white->lockForWriting().baseAddress(), 255, white->dataSize());
  EXPECT_EQ(readFrameStamp(*white), std::nullopt) << "white";

  // One pixel under the minimum width: writing and reading must agree on the limit.
  auto small = PixelBuffer::create(frameStampMinWidth - 1, 200);
  EXPECT_FALSE(writeFrameStamp(*small, stamp));
  EXPECT_EQ(readFrameStamp(*small), std::nullopt);
  EXPECT_EQ(readFrameStamp(nullptr, 0, width, height), std::nullopt);
}

TEST(FrameStampTest, SurvivesTheBroadcastsJpeg) {
  const auto frames = patternFrames(1280, 720, 4);
  for (const double quality : {1.0, 0.5}) {
    SCOPED_TRACE("quality " + std::to_string(quality));
    BroadcastImageCodec codec(quality);
    for (const auto& frame : frames) {
      // The expected stamp is read from the frame, since its capture time depends on when it was
      // drawn.
      const auto written = readFrameStamp(*frame);
      ASSERT_TRUE(written);
      const auto jpeg = codec.encode(*frame);
      const auto decoded = codec.decode(jpeg, {frame->width(), frame->height()});
      EXPECT_EQ(readFrameStamp(*decoded), written);
    }
  }
}

// -- VP8 -----------------------------------------------------------------------

// BGRA frames through videoconvert, an optional scale, vp8enc as the
// engine's senders set it up (realtime, one thread, constant bit rate) and
// vp8dec, one frame at a time; the stamps read from the decoded Y planes.
class Vp8RoundTrip {
 public:
  Vp8RoundTrip(int width, int height, int scaledWidth, int scaledHeight, int bitrate) {
    gst_init(nullptr, nullptr);
    // With lag-in-frames=0 the encoder holds nothing back; pass() waits for one frame after each
    // push and would otherwise time out. keyframe-max-dist=3000 lies far beyond the frames sent
    // here, so it forces no key frame among them. sync=false hands frames over without waiting for
    // their time.
    const std::string description =
        "appsrc name=src format=time caps=video/x-raw,format=BGRA,width=" + std::to_string(width) +
        ",height=" + std::to_string(height) + ",framerate=30/1 ! videoconvert ! videoscale ! video/x-raw,format=I420,width=" +
        std::to_string(scaledWidth) + ",height=" + std::to_string(scaledHeight) +
        " ! vp8enc deadline=1 threads=1 lag-in-frames=0 end-usage=cbr keyframe-max-dist=3000 target-bitrate=" +
        std::to_string(bitrate) + " ! vp8dec ! appsink name=out sync=false";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (!pipeline_) {
      const std::string message = error ? error->message : "parse failed";
      if (error) g_error_free(error);
      throw std::runtime_error(message);
    }
    // gst_bin_get_by_name returns a reference of its own, which the destructor gives back.
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Vp8RoundTrip() {
    // GStreamer elements must be in the NULL state before their last reference goes.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }

  // Encodes and decodes frame `index`; the stamp read from what came out,
  // or none. Throws when no frame comes out.
  std::optional<FrameStamp> pass(const PixelBuffer& frame, int index) {
    // The caps imply rows of width * 4 bytes without padding, while the source's rows may be
    // padded, hence the copy row by row.
    const std::size_t row = static_cast<std::size_t>(frame.width()) * 4;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, row * frame.height(), nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    {
      const auto pixels = frame.lockForReading();
      for (int y = 0; y < frame.height(); ++y) std::memcpy(map.data + y * row, pixels.baseAddress() + y * pixels.bytesPerRow(), row);
    }
    gst_buffer_unmap(buffer, &map);
    // Multiplying before dividing keeps rounding from adding up: index 3 gives exactly 100 ms.
    // Indexes must rise from call to call, as the encoder expects growing timestamps.
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(index) * GST_SECOND / 30;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
    // Takes over the buffer, so it is not unreferenced here.
    gst_app_src_push_buffer(GST_APP_SRC(src_), buffer);

    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 20 * GST_SECOND);
    if (!sample) throw std::runtime_error("no decoded frame");
    GstVideoInfo info;
    // The size comes from the decoded caps, since after scaling it differs from that of the frame
    // passed in.
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstVideoFrame decoded;
    std::optional<FrameStamp> stamp;
    if (gst_video_frame_map(&decoded, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      // Plane 0 holds the brightness, one byte per pixel. Its stride may exceed the width and is
      // passed separately.
      stamp = readFrameStamp(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&decoded, 0)),
                             static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&decoded, 0)),
                             GST_VIDEO_FRAME_WIDTH(&decoded), GST_VIDEO_FRAME_HEIGHT(&decoded));
      gst_video_frame_unmap(&decoded);
    }
    // Only after the unmap, as the mapped pixels belong to the sample's buffer.
    gst_sample_unref(sample);
    return stamp;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
};

// Screen-share bit rates: every decoded frame's stamp is read, and none is
// ever read wrong.
TEST(FrameStampTest, SurvivesVp8AtScreenShareBitRates) {
  struct Case {
    const char* name;
    int width, height, scaledWidth, scaledHeight, bitrate;
  };
  // In the last case the cells shrink from 40 pixels wide to 20 before encoding.
  const std::vector<Case> cases = {
      {"720p at 1.5 Mbit/s", 1280, 720, 1280, 720, 1'500'000},
      {"1080p at 2.5 Mbit/s", 1920, 1080, 1920, 1080, 2'500'000},
      {"720p scaled by 2 at 400 kbit/s", 1280, 720, 640, 360, 400'000},
  };
  constexpr int count = 45;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frames = patternFrames(c.width, c.height, count);
    // A new codec for each case, so no frame is predicted from a picture of the case before.
    Vp8RoundTrip codec(c.width, c.height, c.scaledWidth, c.scaledHeight, c.bitrate);
    int read = 0;
    for (int i = 0; i < count; ++i) {
      const auto written = readFrameStamp(*frames[i]);
      ASSERT_TRUE(written);
      const auto stamp = codec.pass(*frames[i], i);
      // An unread stamp is only left out of the count, which fails once at the end; a wrong one is
      // reported with its frame number.
      if (!stamp) continue;
      ++read;
      EXPECT_EQ(*stamp, *written) << "frame " << i;
    }
    EXPECT_EQ(read, count);
  }
}

}  // namespace
}  // namespace zentrel::tools

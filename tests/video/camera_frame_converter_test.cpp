/*
 * Feeds hand-made YUYV and JPEG frames to CameraFrameConverter and reads single pixels back from
 * the resulting BGRA buffer. YUYV results are compared exactly, while JPEG, being lossy, gets a
 * tolerance. Frames that are too short, empty, undecodable, of odd width or of an unsupported
 * format must give an empty result.
 */
#include "video/camera_frame_converter.h"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zentrel {
namespace {

using Bgra = std::array<int, 4>;

// Gives the channels in memory order: blue, green, red, alpha. Rows are stepped by bytesPerRow,
// since a buffer row may be longer than width * 4. The caller must keep x and y inside the
// picture.
Bgra pixelAt(const PixelBuffer& buffer, int x, int y) {
  const auto pixels = buffer.lockForReading();
  const std::uint8_t* p = pixels.baseAddress() + static_cast<std::size_t>(y) * pixels.bytesPerRow() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(CameraFrameConverterTest, YuyvBecomesBgraInVideoRange) {
  struct Case {
    const char* name;
    std::uint8_t y, u, v;
    Bgra expected;
  };
  // Video range puts black at luma 16 and white at 235, so grey 126 becomes (126 - 16) * 255 /
  // 219, about 128. Luma 0 and 255 would land near -19 and 278 and must clamp instead of wrapping
  // round.
  const std::vector<Case> cases = {
      {"black", 16, 128, 128, {0, 0, 0, 255}},         {"white", 235, 128, 128, {255, 255, 255, 255}},
      {"grey", 126, 128, 128, {128, 128, 128, 255}},   {"red", 81, 90, 240, {0, 0, 255, 255}},
      {"blue", 41, 240, 110, {255, 0, 0, 255}},        {"below black clamps", 0, 128, 128, {0, 0, 0, 255}},
      {"above white clamps", 255, 128, 128, {255, 255, 255, 255}},
  };
  for (const auto& c : cases) {
    // 2 x 1: both pixels of the pair share U and V.
    const std::vector<std::uint8_t> frame = {c.y, c.u, c.y, c.v};
    CameraFrameConverter converter("YUYV", 2, 1);
    auto buffer = converter.convert(frame);
    ASSERT_TRUE(buffer) << c.name;
    EXPECT_EQ(pixelAt(*buffer, 0, 0), c.expected) << c.name;
    EXPECT_EQ(pixelAt(*buffer, 1, 0), c.expected) << c.name;
  }
}

TEST(CameraFrameConverterTest, YuyvKeepsEachPixelsLumaAndSkipsRowPadding) {
  // 4 x 2 with 4 bytes of padding after each row, filled with noise.
  const std::size_t bytesPerLine = 12;
  // A row is 4 pixels * 2 bytes = 8, plus 4 of padding, making 12. A converter that ignored the
  // row length would read 0xAA as the first luma of the second row.
  const std::vector<std::uint8_t> frame = {
      16, 128, 235, 128, 235, 128, 16, 128, 0xAA, 0xBB, 0xCC, 0xDD,  // black white | white black
      235, 128, 235, 128, 16, 128, 16, 128, 0xAA, 0xBB, 0xCC, 0xDD,  // white white | black black
  };
  CameraFrameConverter converter("YUYV", 4, 2, bytesPerLine);
  auto buffer = converter.convert(frame);
  ASSERT_TRUE(buffer);
  ASSERT_EQ(buffer->width(), 4);
  ASSERT_EQ(buffer->height(), 2);
  const Bgra black{0, 0, 0, 255}, white{255, 255, 255, 255};
  const Bgra expected[2][4] = {{black, white, white, black}, {white, white, black, black}};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(pixelAt(*buffer, x, y), expected[y][x]) << x << "," << y;
  }
  // The last row needs no padding after it; one byte fewer is too short.
  EXPECT_TRUE(converter.convert(std::span(frame).first(bytesPerLine + 8)));
  // 19 bytes hold the first row's 12 and only 7 of the 8 that the second needs, while the 20
  // accepted above are just enough.
  EXPECT_FALSE(converter.convert(std::span(frame).first(bytesPerLine + 7)));
}

TEST(CameraFrameConverterTest, MotionJpegDecodesToItsOwnSize) {
  // Left half red, right half blue, as a camera would send it.
  const int width = 32, height = 16;
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width * height * 4));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &bgra[static_cast<std::size_t>((y * width + x) * 4)];
      p[0] = x < width / 2 ? 0 : 255;
      p[1] = 0;
      p[2] = x < width / 2 ? 255 : 0;
      p[3] = 255;
    }
  }
  tjhandle compressor = tjInitCompress();
  ASSERT_NE(compressor, nullptr);
  // Null with size 0 makes TurboJPEG allocate the output itself, which is why it is released with
  // tjFree once the bytes are copied into frame.
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  ASSERT_EQ(tjCompress2(compressor, bgra.data(), width, width * 4, height, TJPF_BGRA, &jpeg, &jpegSize, TJSAMP_422,
                        95, 0),
            0);
  const std::vector<std::uint8_t> frame(jpeg, jpeg + jpegSize);
  tjFree(jpeg);
  tjDestroy(compressor);

  // The stream said 640 x 480; the picture's own header wins.
  CameraFrameConverter converter("MJPG", 640, 480);
  auto buffer = converter.convert(frame);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->width(), width);
  EXPECT_EQ(buffer->height(), height);
  // Compression shifts the colours slightly, so each channel may be off by up to 12. Bgra holds
  // ints, so the difference can go negative before abs.
  const auto near = [](Bgra actual, Bgra expected) {
    for (int i = 0; i < 4; ++i) {
      if (std::abs(actual[i] - expected[i]) > 12) return false;
    }
    return true;
  };
  // Columns 4 and 27 lie well away from the seam at x = 16, where the shared chroma of 4:2:2 could
  // blend red and blue.
  EXPECT_TRUE(near(pixelAt(*buffer, 4, 8), {0, 0, 255, 255}));
  EXPECT_TRUE(near(pixelAt(*buffer, 27, 8), {255, 0, 0, 255}));

  // A second frame through the same decoder, then bytes that are no JPEG.
  EXPECT_TRUE(converter.convert(frame));
  const std::vector<std::uint8_t> garbage(256, 0x5A);
  EXPECT_FALSE(converter.convert(garbage));
  // An empty frame is refused in the same way, without an exception.
  EXPECT_FALSE(converter.convert({}));
}

TEST(CameraFrameConverterTest, OnlyConvertibleFormatsAreSupported) {
  EXPECT_TRUE(CameraFrameConverter::supports("YUYV"));
  EXPECT_TRUE(CameraFrameConverter::supports("MJPG"));
  EXPECT_FALSE(CameraFrameConverter::supports("NV12"));
  CameraFrameConverter odd("YUYV", 3, 2);
  // Two neighbouring pixels share U and V, so a width of 3 leaves one without a partner. The 64
  // bytes are more than a 3 x 2 picture needs, so the refusal is not about length.
  EXPECT_FALSE(odd.convert(std::vector<std::uint8_t>(64, 128)));
  // Construction accepts an unsupported format; the refusal comes only from convert().
  CameraFrameConverter unknown("NV12", 4, 4);
  EXPECT_FALSE(unknown.convert(std::vector<std::uint8_t>(64, 128)));
}

}  // namespace
}  // namespace zentrel

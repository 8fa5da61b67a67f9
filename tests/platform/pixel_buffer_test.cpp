/*
 * Checks that PixelBuffer refuses sizes without pixels and gives new buffers padded, zeroed rows.
 */
#include <zentrel/pixel_buffer.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace zentrel {
namespace {

TEST(PixelBufferTest, RefusesSizesWithoutPixels) {
  EXPECT_EQ(PixelBuffer::create(0, 10), nullptr);
  EXPECT_EQ(PixelBuffer::create(10, 0), nullptr);
  EXPECT_EQ(PixelBuffer::create(-1, 10), nullptr);
}

TEST(PixelBufferTest, RowsAreAlignedAndStartZeroed) {
  // An odd width, so that the row size must differ from width times 4.
  auto buffer = PixelBuffer::create(33, 7);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->width(), 33);
  EXPECT_EQ(buffer->height(), 7);
  EXPECT_EQ(buffer->pixelFormat(), PixelBuffer::pixelFormat32BGRA);
  EXPECT_EQ(buffer->bytesPerRow(), 192u);  // 132 bytes of pixels, padded to 64
  EXPECT_EQ(buffer->dataSize(), 192u * 7);
  const auto pixels = buffer->lockForReading();
  // The range covers all 1344 bytes, so the padding at the end of each row must be zero too.
  EXPECT_TRUE(std::all_of(pixels.baseAddress(), pixels.baseAddress() + buffer->dataSize(),
                          [](std::uint8_t byte) { return byte == 0; }));
}

}  // namespace
}  // namespace zentrel

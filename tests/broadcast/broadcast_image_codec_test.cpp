#include "broadcast/broadcast_image_codec.h"

#include <zentrel/pixel_buffer.h>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace zentrel {
namespace {

using Error = BroadcastImageCodec::Error;

// The members follow the byte order of a pixel in memory, so initialisers read blue, green, red,
// alpha: {0, 0, 255, 255} is opaque red.
struct Bgra {
  std::uint8_t b, g, r, a;
};

// Fills the buffer with `color(x, y)`.
template <class F>
std::shared_ptr<PixelBuffer> makeBuffer(int width, int height, F color) {
  auto buffer = PixelBuffer::create(width, height);
  auto pixels = buffer->lockForWriting();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Bgra c = color(x, y);
      // Rows are stepped by bytesPerRow, not by width * 4, as a row may be longer than its pixels.
      std::uint8_t* p = pixels.baseAddress() + y * pixels.bytesPerRow() + x * 4;
      p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
    }
  }
  return buffer;
}

Bgra pixelAt(const PixelBuffer& buffer, int x, int y) {
  const auto pixels = buffer.lockForReading();
  const std::uint8_t* p = pixels.baseAddress() + y * pixels.bytesPerRow() + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// JPEG at quality 100 with full chroma is near-lossless on smooth content.
void expectNear(Bgra actual, Bgra expected, int x, int y, int tolerance = 4) {
  // The bytes are promoted to int before the subtraction, so a difference such as 3 - 5 is -2 and
  // does not wrap.
  EXPECT_LE(std::abs(actual.b - expected.b), tolerance) << x << "," << y;
  EXPECT_LE(std::abs(actual.g - expected.g), tolerance) << x << "," << y;
  EXPECT_LE(std::abs(actual.r - expected.r), tolerance) << x << "," << y;
  // Alpha is compared exactly: JPEG carries none, so the decoder has to fill in 255 itself.
  EXPECT_EQ(actual.a, 255) << x << "," << y;
}

// For the 33 by 21 buffer no channel wraps: blue ends at 96, green at 80 and red at 148. A wrap
// would put a hard edge into the picture and break the tolerance.
Bgra gradient(int x, int y) {
  return {static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 4),
          static_cast<std::uint8_t>(200 - x - y), 255};
}

Bgra quadrants(int x, int y) {
  if (y < 32) return x < 32 ? Bgra{0, 0, 255, 255} : Bgra{0, 255, 0, 255};
  return x < 32 ? Bgra{255, 0, 0, 255} : Bgra{255, 255, 255, 255};
}

TEST(BroadcastImageCodecTest, EncodesTheWholeBufferUnscaled) {
  // 33 pixels: rows are padded past the pixels, so the row length matters.
  const auto source = makeBuffer(33, 21, gradient);
  BroadcastImageCodec codec;
  const auto jpeg = codec.encode(*source);
  ASSERT_GE(jpeg.size(), 4u);
  // A JPEG stream opens with the start marker FF D8 and closes with the end marker FF D9, so these
  // four bytes show that it is whole.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

  const auto decoded = codec.decode(jpeg, {33, 21});
  ASSERT_EQ(decoded->width(), 33);
  ASSERT_EQ(decoded->height(), 21);
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 33; ++x) expectNear(pixelAt(*decoded, x, y), gradient(x, y), x, y);
  }
}

TEST(BroadcastImageCodecTest, LowerQualityGivesFewerBytes) {
  // The busy pattern has much fine detail, which a lower quality discards; a flat picture could
  // come out nearly the same size at both settings.
  const auto source = makeBuffer(64, 64, [](int x, int y) {
    return Bgra{static_cast<std::uint8_t>((x * 37 + y * 11) & 0xFF), static_cast<std::uint8_t>(x ^ y),
                static_cast<std::uint8_t>(x * y), 255};
  });
  EXPECT_LT(BroadcastImageCodec(0.3).encode(*source).size(), BroadcastImageCodec(1.0).encode(*source).size());
}

TEST(BroadcastImageCodecTest, SmallerJpegIsDrawnAtTheOriginOfABufferOfTheHeaderSize) {
  BroadcastImageCodec codec;
  const auto jpeg = codec.encode(*makeBuffer(64, 64, quadrants));
  const auto decoded = codec.decode(jpeg, {100, 70});
  ASSERT_EQ(decoded->width(), 100);
  ASSERT_EQ(decoded->height(), 70);
  // One point from each quadrant, all away from the colour edges at 32: red, green, blue and
  // white.
  for (const auto& [x, y] : {std::pair{2, 2}, {40, 5}, {5, 40}, {60, 60}}) {
    expectNear(pixelAt(*decoded, x, y), quadrants(x, y), x, y);
  }
  // Outside the image: transparent black, row padding included.
  const auto pixels = decoded->lockForReading();
  for (int y = 0; y < 70; ++y) {
    const std::uint8_t* row = pixels.baseAddress() + y * pixels.bytesPerRow();
    // In the first 64 rows the check starts behind the picture, at byte 256; in the last six rows
    // it starts at 0. It runs to bytesPerRow, so it includes the padding.
    for (std::size_t i = (y < 64 ? 64 * 4 : 0); i < pixels.bytesPerRow(); ++i) {
      ASSERT_EQ(row[i], 0) << "row " << y << " byte " << i;
    }
  }
}

// A reused buffer keeps nothing of its earlier picture.
TEST(BroadcastImageCodecTest, DecodingIntoAReusedBufferRewritesAllOfIt) {
  BroadcastImageCodec codec;
  const auto jpeg = codec.encode(*makeBuffer(64, 64, quadrants));
  // The value 9 is neither a cleared byte nor a quadrant colour, so a pixel left over from the old
  // picture is noticed.
  auto reuse = makeBuffer(100, 70, [](int, int) { return Bgra{9, 9, 9, 9}; });
  const auto decoded = codec.decode(jpeg, {100, 70}, reuse);
  // Compares the pointers: the result must be the very buffer handed in, not an equal copy.
  EXPECT_EQ(decoded, reuse);
  expectNear(pixelAt(*decoded, 60, 60), quadrants(60, 60), 60, 60);
  const auto pixels = decoded->lockForReading();
  for (int y = 0; y < 70; ++y) {
    const std::uint8_t* row = pixels.baseAddress() + y * pixels.bytesPerRow();
    for (std::size_t i = (y < 64 ? 64 * 4 : 0); i < pixels.bytesPerRow(); ++i) {
      ASSERT_EQ(row[i], 0) << "row " << y << " byte " << i;
    }
  }
  // A buffer of another size is not used.
  const auto other = codec.decode(jpeg, {64, 64}, reuse);
  EXPECT_NE(other, reuse);
  EXPECT_EQ(other->width(), 64);
}

TEST(BroadcastImageCodecTest, LargerJpegIsClippedNotScaled) {
  BroadcastImageCodec codec;
  const auto jpeg = codec.encode(*makeBuffer(64, 64, quadrants));
  // The sizes cut away the right side, the bottom, and part of both. Scaling 64 columns down to 20
  // would move the colour edge from 32 to 10, and the comparison with unscaled coordinates would
  // fail.
  for (const auto& [width, height] : {std::pair{20, 40}, {40, 20}, {48, 48}}) {
    const auto decoded = codec.decode(jpeg, {width, height});
    ASSERT_EQ(decoded->width(), width);
    ASSERT_EQ(decoded->height(), height);
    for (int y = 0; y < height; y += 3) {
      for (int x = 0; x < width; x += 3) {
        // Leaves out columns and rows 30 to 34.
        if (std::abs(x - 32) < 3 || std::abs(y - 32) < 3) continue;  // edges ring a little
        expectNear(pixelAt(*decoded, x, y), quadrants(x, y), x, y);
      }
    }
  }
}

TEST(BroadcastImageCodecTest, RefusesSizesNoScreenHasAndBytesThatAreNoJpeg) {
  BroadcastImageCodec codec;
  const auto jpeg = codec.encode(*makeBuffer(16, 16, gradient));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    BroadcastImageCodec::Metadata metadata;
  };
  std::vector<std::uint8_t> truncatedHeader(jpeg.begin(), jpeg.begin() + 10);
  // The limits are tested apart from each other: 8193 x 4096 is 33,558,528 pixels, just over 2^25
  // = 33,554,432, though both sides are below 16384.
  const Case cases[] = {
      {"zero width", jpeg, {0, 16}},
      {"negative height", jpeg, {16, -16}},
      {"side over 16384", jpeg, {16385, 1}},
      {"64-bit width", jpeg, {std::int64_t{1} << 40, 1}},
      {"area over 2^25 pixels", jpeg, {8193, 4096}},
      {"empty payload", {}, {16, 16}},
      {"not a JPEG", {1, 2, 3, 4, 5, 6, 7, 8}, {16, 16}},
      {"JPEG cut before its size", truncatedHeader, {16, 16}},
  };
  for (const auto& c : cases) {
    try {
      codec.decode(c.payload, c.metadata);
      // Reached when decode did not throw. The failure is recorded without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name << " decoded";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), Error::Code::decodingFailed) << c.name;
    }
  }
  // The largest accepted sizes still decode.
  EXPECT_EQ(codec.decode(jpeg, {16384, 16})->width(), 16384);
  // 8192 x 4096 is exactly 2^25, so the area limit is inclusive. The same codec object has just
  // refused all the cases above, so a failed decode does not spoil it for later use.
  EXPECT_EQ(codec.decode(jpeg, {8192, 4096})->height(), 4096);
}

// The position of the first marker `code` (0xFF, code) in a JPEG.
std::size_t markerAt(const std::vector<std::uint8_t>& jpeg, std::uint8_t code) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == code) return i;
  }
  ADD_FAILURE() << "no marker " << int{code};
  return 0;
}

// The receiver decodes every frame of a broadcast with one codec: a frame
// that fails (a header TurboJPEG gives up on half-way) must not make the
// frames after it fail too.
TEST(BroadcastImageCodecTest, AFrameThatFailsToDecodeLeavesTheNextOnesDecoding) {
  BroadcastImageCodec codec;
  const auto jpeg = codec.encode(*makeBuffer(64, 64, quadrants));
  struct Case {
    const char* name;
    std::uint8_t marker;
    std::size_t offset;  // from the marker
    std::uint8_t value;  // written there; 0 cuts the JPEG there instead
  };
  const Case cases[] = {
      {"quantization table index 15", 0xdb, 4, 0x0f},  // as the decode fuzzer found it
      {"Huffman table of no class", 0xc4, 4, 0x3f},
      {"frame header claiming no component", 0xc0, 9, 0x00},
      {"cut inside the scan header", 0xda, 6, 0x00},
  };
  for (const auto& c : cases) {
    auto broken = jpeg;
    const std::size_t at = markerAt(broken, c.marker) + c.offset;
    if (c.value == 0) {
      broken.resize(at);
    } else {
      broken[at] = c.value;
    }
    EXPECT_THROW(codec.decode(broken, {64, 64}), Error) << c.name;
    std::shared_ptr<PixelBuffer> next;
    ASSERT_NO_THROW(next = codec.decode(jpeg, {64, 64})) << "after " << c.name;
    expectNear(pixelAt(*next, 10, 10), quadrants(10, 10), 10, 10);
    expectNear(pixelAt(*next, 50, 50), quadrants(50, 50), 50, 50);
  }
}

// A progressive JPEG whose first scan a marker segment TurboJPEG gives up
// on cuts short: it warns of the scan's early end, then fails, and reports
// that failure as a warning too. None of the picture is decoded: a
// progressive picture is written out once all its scans are read.
std::vector<std::uint8_t> progressiveCutShort(int width, int height) {
  const auto source = makeBuffer(width, height, quadrants);
  const auto pixels = source->lockForReading();
  tjhandle compressor = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int result = tjCompress2(compressor, pixels.baseAddress(), width, static_cast<int>(pixels.bytesPerRow()),
                                 height, TJPF_BGRA, &out, &size, TJSAMP_444, 90, TJFLAG_PROGRESSIVE);
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(compressor);
  EXPECT_EQ(result, 0);
  const std::size_t firstScan = markerAt(jpeg, 0xda);
  const std::vector<std::uint8_t> afterFirstScan(jpeg.begin() + static_cast<std::ptrdiff_t>(firstScan) + 2, jpeg.end());
  const std::size_t nextMarker = firstScan + 2 + markerAt(afterFirstScan, 0xc4);
  // A Huffman table segment of length 3 halfway through the scan's data.
  const std::uint8_t cut[] = {0xff, 0xc4, 0x00, 0x03, 0x3f};
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>((firstScan + nextMarker) / 2), std::begin(cut), std::end(cut));
  return jpeg;
}

// What a frame does not decode shows black, never the bytes the memory
// held: a previous frame in a reused buffer, uninitialised memory in a
// fresh one or in the copy of a frame larger than its box.
TEST(BroadcastImageCodecTest, WhatAFrameCutShortDoesNotDecodeIsBlackNotWhatTheBufferHeld) {
  BroadcastImageCodec codec;
  const auto jpeg = progressiveCutShort(64, 64);
  const auto stale = [](std::uint8_t fill) {
    return makeBuffer(64, 64, [fill](int, int) { return Bgra{fill, fill, fill, fill}; });
  };
  struct Case {
    const char* name;
    BroadcastImageCodec::Metadata box;
    std::shared_ptr<PixelBuffer> reuse;
  };
  const Case cases[] = {
      {"reused buffer", {64, 64}, stale(0x55)},
      {"another reused buffer", {64, 64}, stale(0xaa)},
      {"fresh buffer", {64, 64}, nullptr},
      {"frame larger than its box", {32, 32}, nullptr},
  };
  for (const auto& c : cases) {
    std::shared_ptr<PixelBuffer> decoded;
    ASSERT_NO_THROW(decoded = codec.decode(jpeg, c.box, c.reuse)) << c.name;
    const auto pixels = decoded->lockForReading();
    const std::uint8_t* bytes = pixels.baseAddress();
    const auto notBlack = std::count_if(bytes, bytes + decoded->dataSize(), [](std::uint8_t b) { return b != 0; });
    EXPECT_EQ(notBlack, 0) << c.name;
  }
}

TEST(BroadcastImageCodecTest, ErrorDescriptions) {
  EXPECT_STREQ(Error(Error::Code::encodingFailed).what(), "BroadcastImageCodec.Error.encodingFailed");
  EXPECT_STREQ(Error(Error::Code::decodingFailed).what(), "BroadcastImageCodec.Error.decodingFailed");
}

}  // namespace
}  // namespace zentrel

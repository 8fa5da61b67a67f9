#include "video/camera_frame_converter.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace zentrel {
namespace {

// A camera frame larger than this on a side is a corrupt header, not a
// picture worth allocating for.
constexpr int maxSide = 16384;

std::uint8_t clamp8(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// BT.601 video range (Y 16..235, U and V 16..240), fixed point with 8
// fractional bits: what UVC cameras send.
void writeBgra(std::uint8_t* to, int y, int u, int v) {
  const int c = 298 * (y - 16);
  const int d = u - 128;
  const int e = v - 128;
  to[0] = clamp8((c + 516 * d + 128) >> 8);
  to[1] = clamp8((c - 100 * d - 208 * e + 128) >> 8);
  to[2] = clamp8((c + 409 * e + 128) >> 8);
  to[3] = 255;
}

}  // namespace

bool CameraFrameConverter::supports(const std::string& pixelFormat) {
  return pixelFormat == "YUYV" || pixelFormat == "MJPG" || pixelFormat == "JPEG";
}

CameraFrameConverter::CameraFrameConverter(std::string pixelFormat, int width, int height, std::size_t bytesPerLine)
    : pixelFormat_(std::move(pixelFormat)),
      width_(width),
      height_(height),
      bytesPerLine_(bytesPerLine != 0 ? bytesPerLine : static_cast<std::size_t>(std::max(width, 0)) * 2) {}

CameraFrameConverter::~CameraFrameConverter() {
  if (decompressor_) tjDestroy(static_cast<tjhandle>(decompressor_));
}

std::shared_ptr<PixelBuffer> CameraFrameConverter::convert(std::span<const std::uint8_t> frame) {
  if (pixelFormat_ == "YUYV") return convertYuyv(frame);
  if (pixelFormat_ == "MJPG" || pixelFormat_ == "JPEG") return decodeJpeg(frame);
  return nullptr;
}

std::shared_ptr<PixelBuffer> CameraFrameConverter::convertYuyv(std::span<const std::uint8_t> frame) const {
  // Two pixels share one U and one V, so the width is even.
  if (width_ < 2 || height_ < 1 || width_ % 2 != 0 || bytesPerLine_ < static_cast<std::size_t>(width_) * 2) {
    return nullptr;
  }
  const std::size_t needed = bytesPerLine_ * static_cast<std::size_t>(height_ - 1) + static_cast<std::size_t>(width_) * 2;
  if (frame.size() < needed) return nullptr;
  auto buffer = PixelBuffer::create(width_, height_, PixelBuffer::Initialization::uninitialized);
  if (!buffer) return nullptr;
  auto pixels = buffer->lockForWriting();
  for (int row = 0; row < height_; ++row) {
    const std::uint8_t* from = frame.data() + static_cast<std::size_t>(row) * bytesPerLine_;
    std::uint8_t* to = pixels.baseAddress() + static_cast<std::size_t>(row) * pixels.bytesPerRow();
    for (int x = 0; x < width_; x += 2, from += 4, to += 8) {
      writeBgra(to, from[0], from[1], from[3]);
      writeBgra(to + 4, from[2], from[1], from[3]);
    }
  }
  return buffer;
}

std::shared_ptr<PixelBuffer> CameraFrameConverter::decodeJpeg(std::span<const std::uint8_t> frame) {
  if (frame.empty() || frame.size() > ULONG_MAX) return nullptr;
  if (!decompressor_) decompressor_ = tjInitDecompress();
  auto* handle = static_cast<tjhandle>(decompressor_);
  if (!handle) return nullptr;
  const auto size = static_cast<unsigned long>(frame.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, frame.data(), size, &width, &height, &subsampling, &colorspace) != 0 ||
      width < 1 || height < 1 || width > maxSide || height > maxSide) {
    return nullptr;
  }
  auto buffer = PixelBuffer::create(width, height, PixelBuffer::Initialization::uninitialized);
  if (!buffer) return nullptr;
  auto pixels = buffer->lockForWriting();
  // Cameras send the odd damaged frame; one that decodes with warnings is
  // still a picture. Cameras also leave out the Huffman tables, which
  // libjpeg-turbo fills in with the standard ones.
  const int result = tjDecompress2(handle, frame.data(), size, pixels.baseAddress(), width,
                                   static_cast<int>(pixels.bytesPerRow()), height, TJPF_BGRA, TJFLAG_LIMITSCANS);
  if (result != 0 && tjGetErrorCode(handle) != TJERR_WARNING) return nullptr;
  return buffer;
}

}  // namespace zentrel

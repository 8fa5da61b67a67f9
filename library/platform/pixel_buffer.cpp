/*
 * Allocates images of 4 bytes per pixel in 64-byte-aligned memory. create() checks the dimensions,
 * pads the rows and obtains the memory, then passes ownership to a PixelBuffer held by a
 * shared_ptr. The last release runs the destructor, which frees the pixels.
 */
#include <zentrel/pixel_buffer.h>

#include <cstring>
#include <limits>
#include <new>

namespace zentrel {

namespace {
constexpr std::size_t kAlignment = 64;
}

PixelBuffer::PixelBuffer(int width, int height, std::size_t bytesPerRow, std::uint8_t* data)
    : width_(width), height_(height), bytesPerRow_(bytesPerRow), data_(data) {}

// Must name the same alignment as the operator new[] in create().
PixelBuffer::~PixelBuffer() { ::operator delete[](data_, std::align_val_t(kAlignment)); }

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height,
                                                 Initialization initialization) {
  if (width <= 0 || height <= 0) return nullptr;
  // Rounds each row up to a multiple of 64: width 100 needs 400 bytes and gets 448.
  const std::size_t rowBytes =
      (static_cast<std::size_t>(width) * 4 + kAlignment - 1) / kAlignment * kAlignment;
  // Dividing the limit tests the product below without overflowing.
  if (rowBytes > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(height)) {
    return nullptr;
  }
  const std::size_t size = rowBytes * static_cast<std::size_t>(height);
  auto* data = static_cast<std::uint8_t*>(
      ::operator new[](size, std::align_val_t(kAlignment), std::nothrow));
  if (data == nullptr) return nullptr;
  if (initialization == Initialization::zeroed) std::memset(data, 0, size);
  // The constructor is private, so make_shared cannot reach it.
  auto* buffer = new (std::nothrow) PixelBuffer(width, height, rowBytes, data);
  if (buffer == nullptr) {
    ::operator delete[](data, std::align_val_t(kAlignment));
    return nullptr;
  }
  return std::shared_ptr<PixelBuffer>(buffer);
}

}  // namespace zentrel

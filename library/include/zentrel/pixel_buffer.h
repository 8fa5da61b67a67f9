#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace zentrel {

/// A picture in memory: 32-bit BGRA pixels (blue, green, red, alpha bytes),
/// rows of `bytesPerRow()` bytes, possibly padded past `width() * 4`.
///
/// A reference type, shared by `std::shared_ptr`. Pixels are reached only
/// through a lock: any number of readers, or one writer. Width, height and
/// row length never change and may be read without a lock.
class PixelBuffer {
 public:
  /// Four-character code of the only format, 'BGRA'.
  static constexpr std::uint32_t pixelFormat32BGRA = 0x42475241;

  enum class Initialization {
    zeroed,       // every byte 0 (transparent black)
    uninitialized // the creator writes every pixel before anyone reads them
  };

  /// A buffer of width x height pixels with rows aligned to 64 bytes, or
  /// null when a side is not positive or the memory cannot be had.
  static std::shared_ptr<PixelBuffer> create(int width, int height,
                                             Initialization initialization = Initialization::zeroed);

  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  std::size_t bytesPerRow() const noexcept { return bytesPerRow_; }
  std::uint32_t pixelFormat() const noexcept { return pixelFormat32BGRA; }
  /// bytesPerRow() * height().
  std::size_t dataSize() const noexcept { return bytesPerRow_ * static_cast<std::size_t>(height_); }

  /// Shared access to the pixels for as long as it lives.
  class ReadLock {
   public:
    explicit ReadLock(const PixelBuffer& buffer) : buffer_(&buffer), lock_(buffer.mutex_) {}
    const std::uint8_t* baseAddress() const noexcept { return buffer_->data_; }
    std::size_t bytesPerRow() const noexcept { return buffer_->bytesPerRow_; }

   private:
    const PixelBuffer* buffer_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  /// Exclusive access to the pixels for as long as it lives.
  class WriteLock {
   public:
    explicit WriteLock(PixelBuffer& buffer) : buffer_(&buffer), lock_(buffer.mutex_) {}
    std::uint8_t* baseAddress() const noexcept { return buffer_->data_; }
    std::size_t bytesPerRow() const noexcept { return buffer_->bytesPerRow_; }

   private:
    PixelBuffer* buffer_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  /// Locks are not recursive: a thread holding a lock of this buffer must
  /// not take another one.
  ReadLock lockForReading() const { return ReadLock(*this); }
  WriteLock lockForWriting() { return WriteLock(*this); }

 private:
  PixelBuffer(int width, int height, std::size_t bytesPerRow, std::uint8_t* data);

  int width_;
  int height_;
  std::size_t bytesPerRow_;
  std::uint8_t* data_;
  mutable std::shared_mutex mutex_;
};

}  // namespace zentrel

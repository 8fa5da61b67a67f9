#pragma once

#include <zentrel/audio_format.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zentrel {

/// Uncompressed audio in memory: `format().bufferCount()` buffers (one when
/// interleaved, one per channel otherwise) of `frameCapacity()` frames
/// each, of which the first `frameLength()` hold samples. Created zeroed
/// (silence for the usual sample types).
///
/// A reference type, shared by `std::shared_ptr`; not synchronised.
class AudioPCMBuffer {
 public:
  /// A buffer of the format and capacity, or null when the memory cannot
  /// be had. A capacity of 0 gives a buffer without data storage.
  static std::shared_ptr<AudioPCMBuffer> create(const AudioFormat& format,
                                                std::uint32_t frameCapacity);

  AudioPCMBuffer(const AudioPCMBuffer&) = delete;
  AudioPCMBuffer& operator=(const AudioPCMBuffer&) = delete;
  ~AudioPCMBuffer();

  const AudioFormat& format() const noexcept { return format_; }
  std::uint32_t frameCapacity() const noexcept { return frameCapacity_; }
  std::uint32_t frameLength() const noexcept { return frameLength_; }
  /// Returns false, changing nothing, when `length` exceeds the capacity.
  bool setFrameLength(std::uint32_t length) noexcept;

  std::uint32_t bufferCount() const noexcept { return format_.bufferCount(); }
  /// Start of one buffer, or null without data storage or for an index out
  /// of range.
  std::uint8_t* data(std::uint32_t buffer = 0) noexcept;
  const std::uint8_t* data(std::uint32_t buffer = 0) const noexcept;
  /// Bytes one buffer can hold: frameCapacity() * format().bytesPerFrame().
  std::size_t byteCapacity() const noexcept { return bufferBytes_; }
  /// Bytes of one buffer that hold samples: frameLength() * bytesPerFrame().
  std::size_t byteLength() const noexcept {
    return static_cast<std::size_t>(frameLength_) * format_.bytesPerFrame();
  }

 private:
  AudioPCMBuffer(const AudioFormat& format, std::uint32_t capacity, std::size_t bufferBytes,
                 std::uint8_t* storage);

  AudioFormat format_;
  std::uint32_t frameCapacity_;
  std::uint32_t frameLength_ = 0;
  std::size_t bufferBytes_;
  std::uint8_t* storage_;  // bufferCount() buffers back to back, or null
};

}  // namespace zentrel

/*
 * Holds sample storage as one zeroed allocation divided into equal buffers, with the format
 * deciding how many. create returns null when the size would overflow or the storage cannot be
 * allocated, and the finished object owns the storage until its destructor.
 */
#include <zentrel/audio_pcm_buffer.h>

#include <limits>
#include <new>

namespace zentrel {

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, std::uint32_t capacity,
                               std::size_t bufferBytes, std::uint8_t* storage)
    : format_(format), frameCapacity_(capacity), bufferBytes_(bufferBytes), storage_(storage) {}

AudioPCMBuffer::~AudioPCMBuffer() { delete[] storage_; }

std::shared_ptr<AudioPCMBuffer> AudioPCMBuffer::create(const AudioFormat& format,
                                                       std::uint32_t frameCapacity) {
  const std::size_t bufferBytes = static_cast<std::size_t>(frameCapacity) * format.bytesPerFrame();
  const std::size_t count = format.bufferCount();
  // Divides instead of multiplying so the check itself cannot overflow. With 480 frames, 4 bytes
  // per frame and 2 buffers, each buffer takes 1920 bytes and the allocation 3840.
  if (bufferBytes > std::numeric_limits<std::size_t>::max() / count) return nullptr;
  std::uint8_t* storage = nullptr;
  if (bufferBytes > 0) {
    storage = new (std::nothrow) std::uint8_t[bufferBytes * count]();
    if (storage == nullptr) return nullptr;
  }
  auto* buffer = new (std::nothrow) AudioPCMBuffer(format, frameCapacity, bufferBytes, storage);
  if (buffer == nullptr) {
    delete[] storage;
    return nullptr;
  }
  return std::shared_ptr<AudioPCMBuffer>(buffer);
}

bool AudioPCMBuffer::setFrameLength(std::uint32_t length) noexcept {
  if (length > frameCapacity_) return false;
  frameLength_ = length;
  return true;
}

// Null for an index out of range and for a zero-capacity buffer, which has no storage.
std::uint8_t* AudioPCMBuffer::data(std::uint32_t buffer) noexcept {
  if (storage_ == nullptr || buffer >= bufferCount()) return nullptr;
  return storage_ + static_cast<std::size_t>(buffer) * bufferBytes_;
}

const std::uint8_t* AudioPCMBuffer::data(std::uint32_t buffer) const noexcept {
  return const_cast<AudioPCMBuffer*>(this)->data(buffer);
}

}  // namespace zentrel

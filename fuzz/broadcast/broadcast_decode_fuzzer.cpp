// Feeds arbitrary bytes to everything the host decodes from the extension:
// the header, then the JPEG or PCM payload with the header's sizes. A frame
// that fails to decode must leave the codec decoding the next ones.
//
// Input: one mode byte, then
//   0: header length (2 bytes, little-endian), header, payload, as on the
//      socket; the payload is decoded with the sizes the header gives
//   1: width, height (2 bytes each), JPEG payload
//   2: sample count (4), sample rate (8), seven description fields (4
//      each), PCM payload
#include "broadcast/broadcast_audio_codec.h"
#include "broadcast/broadcast_image_codec.h"
#include "broadcast/broadcast_ipc_header.h"
#include "broadcast/property_list_error.h"

#include <zentrel/pixel_buffer.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

using zentrel::BroadcastAudioCodec;
using zentrel::BroadcastImageCodec;
using zentrel::BroadcastIPCHeader;
using zentrel::PixelBuffer;

template <class T>
bool take(std::span<const std::uint8_t>& input, T& value) {
  if (input.size() < sizeof(T)) return false;
  std::memcpy(&value, input.data(), sizeof(T));
  input = input.subspan(sizeof(T));
  return true;
}

std::shared_ptr<PixelBuffer> filledBuffer(const BroadcastImageCodec::Metadata& metadata, std::uint8_t fill) {
  auto buffer = PixelBuffer::create(static_cast<int>(metadata.width), static_cast<int>(metadata.height),
                                    PixelBuffer::Initialization::uninitialized);
  if (buffer) std::memset(buffer->lockForWriting().baseAddress(), fill, buffer->dataSize());
  return buffer;
}

// One codec for every input, as the receiver has one for a whole broadcast,
// and a good frame it must still decode after any that fails.
BroadcastImageCodec* codec = nullptr;
std::vector<std::uint8_t>* goodFrame = nullptr;

// Decodes twice more, into two reused buffers of the right size that hold
// different stale bytes: what a decode leaves unwritten shows as a
// difference, since every byte, row padding included, must be the picture
// or zero.
void decodeImage(std::span<const std::uint8_t> payload, const BroadcastImageCodec::Metadata& metadata) {
  std::shared_ptr<PixelBuffer> first;
  try {
    first = codec->decode(payload, metadata);
  } catch (const BroadcastImageCodec::Error&) {
    try {
      codec->decode(*goodFrame, {16, 16});
    } catch (const BroadcastImageCodec::Error&) {
      __builtin_trap();  // the failed frame broke the codec for the next ones
    }
    return;
  }
  if (first->width() != metadata.width || first->height() != metadata.height) __builtin_trap();
  const auto a = codec->decode(payload, metadata, filledBuffer(metadata, 0x55));
  const auto b = codec->decode(payload, metadata, filledBuffer(metadata, 0xAA));
  if (a->dataSize() != b->dataSize() ||
      std::memcmp(a->lockForReading().baseAddress(), b->lockForReading().baseAddress(), a->dataSize()) != 0) {
    __builtin_trap();
  }
}

void decodeAudio(std::span<const std::uint8_t> payload, const BroadcastAudioCodec::Metadata& metadata) {
  try {
    const auto buffer = BroadcastAudioCodec().decode(payload, metadata);
    if (buffer->frameLength() != static_cast<std::uint32_t>(metadata.sampleCount)) __builtin_trap();
  } catch (const BroadcastAudioCodec::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  codec = new BroadcastImageCodec;
  auto picture = PixelBuffer::create(16, 16);
  std::memset(picture->lockForWriting().baseAddress(), 0x80, picture->dataSize());
  goodFrame = new std::vector<std::uint8_t>(codec->encode(*picture));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::uint8_t mode = 0;
  if (!take(input, mode)) return 0;
  switch (mode % 3) {
    case 0: {
      std::uint16_t headerLength = 0;
      if (!take(input, headerLength) || headerLength > input.size()) return 0;
      try {
        const auto header = BroadcastIPCHeader::decode(input.first(headerLength));
        const auto payload = input.subspan(headerLength);
        if (const auto* image = header.get<BroadcastIPCHeader::Image>()) decodeImage(payload, image->metadata);
        if (const auto* audio = header.get<BroadcastIPCHeader::Audio>()) decodeAudio(payload, audio->metadata);
        // What decodes must survive our own encoding unchanged (compared
        // as bytes: a NaN sample rate is not equal to itself).
        const auto encoded = header.encode();
        if (BroadcastIPCHeader::decode(encoded).encode() != encoded) __builtin_trap();
      } catch (const zentrel::PropertyListError&) {
      }
      return 0;
    }
    case 1: {
      std::uint16_t width = 0, height = 0;
      if (!take(input, width) || !take(input, height)) return 0;
      decodeImage(input, {width, height});
      return 0;
    }
    default: {
      BroadcastAudioCodec::Metadata metadata;
      auto& d = metadata.description;
      if (!take(input, metadata.sampleCount) || !take(input, d.mSampleRate) || !take(input, d.mFormatID) ||
          !take(input, d.mFormatFlags) || !take(input, d.mBytesPerPacket) || !take(input, d.mFramesPerPacket) ||
          !take(input, d.mBytesPerFrame) || !take(input, d.mChannelsPerFrame) || !take(input, d.mBitsPerChannel)) {
        return 0;
      }
      decodeAudio(input, metadata);
      return 0;
    }
  }
}

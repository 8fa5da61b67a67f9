/*
 * Packs an audio sample as its raw bytes with a description, and rebuilds a PCM buffer from the
 * two. Nothing is converted on the way: encode copies, and decode trusts neither count nor format
 * until both have passed its limits. Every refusal leaves as an Error with the code of its
 * direction.
 */
#include "broadcast/broadcast_audio_codec.h"

#include <zentrel/audio_format.h>
#include <zentrel/audio_pcm_buffer.h>
#include <zentrel/sample_buffer.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zentrel {

namespace {
using Error = BroadcastAudioCodec::Error;
[[noreturn]] void fail(Error::Code code) { throw Error(code); }
}  // namespace

const char* BroadcastAudioCodec::Error::what() const noexcept {
  return code_ == Code::encodingFailed ? "BroadcastAudioCodec.Error.encodingFailed"
                                       : "BroadcastAudioCodec.Error.decodingFailed";
}

BroadcastAudioCodec::Encoded BroadcastAudioCodec::encode(const SampleBuffer& sampleBuffer) const {
  const auto& description = sampleBuffer.audioStreamBasicDescription();
  const auto* data = sampleBuffer.dataBlock();
  if (!description || data == nullptr) fail(Error::Code::encodingFailed);
  const std::int64_t count = sampleBuffer.numSamples();
  if (count < 0 || count > std::numeric_limits<std::int32_t>::max()) fail(Error::Code::encodingFailed);
  Encoded encoded;
  encoded.metadata.sampleCount = static_cast<std::int32_t>(count);
  encoded.metadata.description = *description;
  encoded.payload = *data;
  return encoded;
}

std::shared_ptr<AudioPCMBuffer> BroadcastAudioCodec::decode(std::span<const std::uint8_t> payload,
                                                            const Metadata& metadata) const {
  if (payload.empty()) fail(Error::Code::decodingFailed);
  const auto format = AudioFormat::fromStreamDescription(metadata.description);
  if (!format) fail(Error::Code::decodingFailed);
  // Has to come before the cast: a count of -1 would turn into 4294967295 frames.
  if (metadata.sampleCount < 0) fail(Error::Code::decodingFailed);
  const auto frames = static_cast<std::uint32_t>(metadata.sampleCount);
  // At 48000 Hz up to 480000 frames pass the first test; the second stops formats whose frames are
  // very large. The frame count is widened first so that the product is not computed in 32 bits.
  if (frames > format->sampleRate() * maxSeconds ||
      static_cast<std::size_t>(frames) * format->bytesPerFrame() * format->bufferCount() > maxBytes) {
    fail(Error::Code::decodingFailed);
  }
  // Checked before creating the buffer: one that would be refused anyway
  // costs no allocation.
  if (!format->isInterleaved()) fail(Error::Code::decodingFailed);

  auto buffer = AudioPCMBuffer::create(*format, frames);
  if (!buffer || !buffer->setFrameLength(frames)) fail(Error::Code::decodingFailed);
  // Interleaved audio keeps all channels in one buffer, so buffer 0 is the whole destination.
  std::uint8_t* destination = buffer->data(0);
  if (destination == nullptr) fail(Error::Code::decodingFailed);
  // The smaller size bounds both the read and the write. 480 frames of 4 bytes hold 1920: of a
  // 2000-byte payload the last 80 are ignored.
  std::memcpy(destination, payload.data(), std::min(payload.size(), buffer->byteLength()));
  return buffer;
}

}  // namespace zentrel

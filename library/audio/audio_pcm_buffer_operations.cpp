/*
 * Copies, resamples, converts and serialises PCM buffers. A null buffer or a range outside the
 * buffer throws, while a format that cannot be handled or a buffer that cannot be made yields an
 * empty result. When there is nothing to change, the resampling and format conversions return the
 * very buffer they were given, so a caller must not take the result for a private copy.
 */
#include <zentrel/audio_pcm_buffer_operations.h>

#include "audio/pcm_converter.h"

#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <cstring>
#include <string>

namespace zentrel {
namespace {

// These operations report failures as log lines rather than errors: the
// caller gets none and goes on without the buffer.
void logFailure(const std::string& message) { ZT_LOG(LogLevel::error, message); }

void requireBuffer(const std::shared_ptr<AudioPCMBuffer>& buffer) {
  if (!buffer) throw ZentrelError(ZentrelErrorType::invalidParameter, "buffer is null");
}

}  // namespace

std::shared_ptr<AudioPCMBuffer> copySegment(const AudioPCMBuffer& buffer, std::int64_t from,
                                            std::int64_t to) {
  // The range is half-open: in a buffer of 480 frames, 160 to 480 is valid and holds 320 frames.
  // Equal ends pass the check and mean an empty segment. Checking here also keeps the unsigned
  // cast below from wrapping.
  if (from < 0 || to < from || to > static_cast<std::int64_t>(buffer.frameLength())) {
    throw ZentrelError(ZentrelErrorType::invalidParameter,
                       "segment " + std::to_string(from) + "..<" + std::to_string(to) +
                           " is not within the buffer's " + std::to_string(buffer.frameLength()) +
                           " frames");
  }
  const auto frames = static_cast<std::uint32_t>(to - from);
  auto copy = AudioPCMBuffer::create(buffer.format(), frames);
  if (!copy) return nullptr;
  const std::size_t bytesPerFrame = buffer.format().bytesPerFrame();
  if (frames > 0) {
    // One copy per data buffer. A frame's bytes cover all channels when interleaved and one sample
    // when not, so the same offset arithmetic fits both layouts.
    for (std::uint32_t b = 0; b < buffer.bufferCount(); ++b) {
      std::memcpy(copy->data(b), buffer.data(b) + static_cast<std::size_t>(from) * bytesPerFrame,
                  static_cast<std::size_t>(frames) * bytesPerFrame);
    }
  }
  // The new buffer was made with a capacity only; the number of valid frames has to be set
  // separately.
  copy->setFrameLength(frames);
  return copy;
}

std::shared_ptr<AudioPCMBuffer> copySegment(const AudioPCMBuffer& buffer) {
  return copySegment(buffer, 0, buffer.frameLength());
}

std::shared_ptr<AudioPCMBuffer> resampleToSampleRate(const std::shared_ptr<AudioPCMBuffer>& buffer,
                                                     double sampleRate) {
  requireBuffer(buffer);
  const AudioFormat& source = buffer->format();
  if (source.sampleRate() == sampleRate) return buffer;

  // Only the rate is changed in the copied description, so sample type, channel count and layout
  // carry over from the source.
  auto description = source.streamDescription();
  description.mSampleRate = sampleRate;
  const auto target = AudioFormat::fromStreamDescription(description);
  if (!target) {
    logFailure("Failed to create target format.");
    return nullptr;
  }
  if (!audio::isConvertiblePcmFormat(source)) {
    logFailure("Failed to create audio converter.");
    return nullptr;
  }
  const auto frames = audio::convertedFrameCount(buffer->frameLength(), source.sampleRate(), sampleRate);
  // A missing frame count and a buffer that cannot be made end in the same failure below.
  auto output = frames ? AudioPCMBuffer::create(*target, *frames) : nullptr;
  if (!output) {
    logFailure("Failed to create converted buffer.");
    return nullptr;
  }
  // The conversion itself cannot fail once both formats are convertible.
  audio::convertPcm(*buffer, *output, output->frameCapacity());
  return output;
}

std::shared_ptr<AudioPCMBuffer> convertToCommonFormat(const std::shared_ptr<AudioPCMBuffer>& buffer,
                                                      AudioCommonFormat commonFormat) {
  requireBuffer(buffer);
  const AudioFormat& source = buffer->format();
  // Comes before the check of supported pairs, so asking for the format a buffer already has works
  // for every format.
  if (source.commonFormat() == commonFormat) return buffer;
  if (source.commonFormat() != AudioCommonFormat::pcmFormatInt16 ||
      commonFormat != AudioCommonFormat::pcmFormatFloat32) {
    logFailure("Unsupported conversion: only Int16 to Float32 is supported");
    return nullptr;
  }
  // The output is non-interleaved whatever the source layout is, so each channel gets its own run
  // of floats in the loop below.
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, source.sampleRate(),
                                        source.channelCount(), false);
  if (!format) {
    logFailure("Failed to create output audio format");
    return nullptr;
  }
  // Sized by the source's capacity and not its length, so the result keeps the same room for more
  // frames.
  auto output = AudioPCMBuffer::create(*format, buffer->frameCapacity());
  if (!output) {
    logFailure("Failed to create output PCM buffer");
    return nullptr;
  }
  output->setFrameLength(buffer->frameLength());
  if (buffer->data() == nullptr) {
    logFailure("Source buffer doesn't contain Int16 data");
    return nullptr;
  }
  if (output->data() == nullptr) {
    logFailure("Failed to get float channel data from output buffer");
    return nullptr;
  }

  // 1/32767, so that full scale reads exactly 1.0 (the converter divides by
  // 32768 instead, so that its 16-bit round trip is exact).
  constexpr float scale = 1.0f / 32767.0f;
  const bool interleaved = source.isInterleaved();
  const std::uint32_t channels = source.channelCount();
  // Walks one channel at a time and picks its samples out of the source. For interleaved stereo a
  // frame is 4 bytes and channel 1 starts at byte 2, so its frame 3 is read at 2 + 3 * 4 = 14.
  // Without interleaving each channel has its own buffer and starts at 0.
  for (std::uint32_t c = 0; c < channels; ++c) {
    const std::uint8_t* in = buffer->data(interleaved ? 0 : c);
    const std::size_t stride = source.bytesPerFrame();
    const std::size_t first = interleaved ? c * sizeof(std::int16_t) : 0;
    auto* out = reinterpret_cast<float*>(output->data(c));
    for (std::uint32_t frame = 0; frame < buffer->frameLength(); ++frame) {
      std::int16_t sample;
      // Copied bytewise, so the read does not depend on the alignment of the source pointer.
      std::memcpy(&sample, in + first + frame * stride, sizeof sample);
      // 32767 becomes 1.0, and -32768 lands just below -1.0, since nothing is clamped here.
      out[frame] = static_cast<float>(sample) * scale;
    }
  }
  return output;
}

// Returns the valid frames as interleaved bytes, whatever the buffer's layout. Samples keep their
// type and byte order: 10 stereo Int16 frames give 10 * 2 * 2 = 40 bytes.
std::optional<std::vector<std::uint8_t>> toData(const AudioPCMBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  std::size_t sampleBytes = 0;
  switch (format.commonFormat()) {
    case AudioCommonFormat::pcmFormatFloat32:
    case AudioCommonFormat::pcmFormatInt32: sampleBytes = 4; break;
    case AudioCommonFormat::pcmFormatInt16: sampleBytes = 2; break;
    case AudioCommonFormat::pcmFormatFloat64:
    case AudioCommonFormat::otherFormat: return std::nullopt;
  }
  if (buffer.data() == nullptr) return std::nullopt;

  const std::uint32_t channels = format.channelCount();
  const std::uint32_t frames = buffer.frameLength();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames) * channels * sampleBytes);
  // No frames gives an empty vector and not nullopt, so a caller can tell silence in length from
  // an unsupported format.
  if (bytes.empty()) return bytes;
  if (format.isInterleaved()) {
    std::memcpy(bytes.data(), buffer.data(), bytes.size());
    return bytes;
  }
  std::uint8_t* out = bytes.data();
  // Weaves separate channel buffers together: the first sample of each channel, then the second of
  // each, and so on.
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      std::memcpy(out, buffer.data(c) + frame * sampleBytes, sampleBytes);
      out += sampleBytes;
    }
  }
  return bytes;
}

}  // namespace zentrel

/*
 * Converts PCM buffers from one fixed format to another. The factory rejects unsupported formats
 * and allocates the single output buffer, which each conversion then writes into, so a result must
 * be used or copied before the next call.
 */
#include <zentrel/audio_converter.h>

#include "audio/pcm_converter.h"

#include <zentrel/errors.h>

#include <algorithm>

namespace zentrel {

AudioConverter::AudioConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat,
                               std::shared_ptr<AudioPCMBuffer> outputBuffer)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), outputBuffer_(std::move(outputBuffer)) {}

std::shared_ptr<AudioConverter> AudioConverter::create(const AudioFormat& inputFormat,
                                                       const AudioFormat& outputFormat,
                                                       std::uint32_t outputCapacity) {
  if (!audio::isConvertiblePcmFormat(inputFormat) || !audio::isConvertiblePcmFormat(outputFormat)) {
    return nullptr;
  }
  auto outputBuffer = AudioPCMBuffer::create(outputFormat, outputCapacity);
  if (!outputBuffer) return nullptr;
  return std::shared_ptr<AudioConverter>(
      new AudioConverter(inputFormat, outputFormat, std::move(outputBuffer)));
}

void AudioConverter::convert(const AudioPCMBuffer& buffer) {
  // The frame count below is computed from the stored input rate, so a buffer in another format is
  // refused instead of being converted to a wrong length.
  if (!(buffer.format() == inputFormat_)) {
    throw ZentrelError(ZentrelErrorType::invalidParameter,
                       "buffer is not in the converter's input format");
  }
  const auto frames = audio::convertedFrameCount(buffer.frameLength(), inputFormat_.sampleRate(),
                                                 outputFormat_.sampleRate());
  // A count too large for 32 bits is beyond any capacity anyway.
  const std::uint32_t capacity = outputBuffer_->frameCapacity();
  // With a capacity of 1024, a computed count of 1500 is cut to 1024, and a missing count also
  // becomes 1024.
  audio::convertPcm(buffer, *outputBuffer_, frames ? std::min(*frames, capacity) : capacity);
}

}  // namespace zentrel

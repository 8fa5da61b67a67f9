/*
 * Builds media samples and looks up their attachments. A video sample carries a pixel buffer and
 * counts as one sample; an audio sample carries an optional format, optional bytes and the
 * caller's count. Attachments are a keyed map of variant values, which videoOrientation() reads as
 * a number.
 */
#include <zentrel/sample_buffer.h>

#include <cmath>

namespace zentrel {

SampleBuffer SampleBuffer::video(std::shared_ptr<PixelBuffer> pixelBuffer) {
  SampleBuffer sample;
  sample.pixelBuffer_ = std::move(pixelBuffer);
  sample.numSamples_ = 1;
  return sample;
}

SampleBuffer SampleBuffer::audio(std::optional<AudioStreamBasicDescription> description,
                                 std::optional<std::vector<std::uint8_t>> dataBlock,
                                 std::int64_t numSamples) {
  SampleBuffer sample;
  sample.description_ = description;
  // With no block, dataBlock_ stays unset, which differs from a block of zero bytes.
  if (dataBlock) {
    sample.dataBlock_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(*dataBlock));
  }
  sample.numSamples_ = numSamples;
  return sample;
}

void SampleBuffer::setAttachment(std::string key, SampleAttachment value) {
  // A repeated key replaces the earlier value.
  attachments_.insert_or_assign(std::move(key), std::move(value));
}

const SampleAttachment* SampleBuffer::attachment(std::string_view key) const {
  const auto it = attachments_.find(key);
  // The pointer refers into attachments_, so it lasts no longer than that entry.
  return it == attachments_.end() ? nullptr : &it->second;
}

std::optional<std::int64_t> SampleBuffer::videoOrientation() const {
  const SampleAttachment* value = attachment(videoSampleOrientationKey);
  if (value == nullptr) return std::nullopt;
  if (const auto* integer = std::get_if<std::int64_t>(value)) return *integer;
  // A real from outside: only a finite value in range converts safely.
  if (const auto* real = std::get_if<double>(value); real != nullptr && std::isfinite(*real) && std::abs(*real) < 1e9) {
    // The fraction is dropped: 90.7 gives 90.
    return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

}  // namespace zentrel

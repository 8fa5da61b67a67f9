#include <zentrel/sample_buffer.h>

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
  if (dataBlock) {
    sample.dataBlock_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(*dataBlock));
  }
  sample.numSamples_ = numSamples;
  return sample;
}

void SampleBuffer::setAttachment(std::string key, SampleAttachment value) {
  attachments_.insert_or_assign(std::move(key), std::move(value));
}

const SampleAttachment* SampleBuffer::attachment(std::string_view key) const {
  const auto it = attachments_.find(key);
  return it == attachments_.end() ? nullptr : &it->second;
}

}  // namespace zentrel

#pragma once

#include <zentrel/audio_stream_basic_description.h>
#include <zentrel/pixel_buffer.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentrel {

/// The kinds of sample a screen broadcast delivers, numbered as the
/// platform numbers them. Other values may arrive and must be refused.
enum class SampleBufferType : int { video = 1, audioApp = 2, audioMic = 3 };

/// Orientation of a captured picture, as the platform's image-orientation
/// values number it.
enum class ImageOrientation : std::uint32_t {
  up = 1,
  upMirrored = 2,
  down = 3,
  downMirrored = 4,
  leftMirrored = 5,
  right = 6,
  rightMirrored = 7,
  left = 8,
};

/// An attachment value: a number (integer or real) or a text.
using SampleAttachment = std::variant<std::int64_t, double, std::string>;

/// Attachment key of a video sample's orientation, a number holding an
/// `ImageOrientation` value.
inline constexpr std::string_view videoSampleOrientationKey = "RPVideoSampleOrientationKey";

/// One media sample handed to a broadcast: a video frame (an optional
/// pixel buffer plus attachments) or a block of audio (an optional stream
/// description, an optional data block and the number of sample frames).
/// A value type; copies share the pixel buffer and the data block.
class SampleBuffer {
 public:
  /// A video sample; `pixelBuffer` may be null (a sample without image).
  static SampleBuffer video(std::shared_ptr<PixelBuffer> pixelBuffer);
  /// An audio sample. Either part may be missing, as in a damaged sample.
  static SampleBuffer audio(std::optional<AudioStreamBasicDescription> description,
                            std::optional<std::vector<std::uint8_t>> dataBlock,
                            std::int64_t numSamples);

  /// The picture of a video sample, or null.
  const std::shared_ptr<PixelBuffer>& imageBuffer() const noexcept { return pixelBuffer_; }

  void setAttachment(std::string key, SampleAttachment value);
  /// The attachment under `key`, or null.
  const SampleAttachment* attachment(std::string_view key) const;
  /// The `videoSampleOrientationKey` attachment as a whole number (an
  /// `ImageOrientation` value, or any other), or none when it is absent or
  /// not a usable number.
  std::optional<std::int64_t> videoOrientation() const;

  /// The stream description of an audio sample, if it has one.
  const std::optional<AudioStreamBasicDescription>& audioStreamBasicDescription() const noexcept {
    return description_;
  }
  /// The data block of an audio sample, or null.
  const std::vector<std::uint8_t>* dataBlock() const noexcept { return dataBlock_.get(); }
  /// Sample frames in an audio sample (1 for a video sample).
  std::int64_t numSamples() const noexcept { return numSamples_; }

  /// When the sample is to be presented, in seconds on the source's clock
  /// (0 unless the source sets it).
  double presentationTimeStamp() const noexcept { return presentationTimeStamp_; }
  void setPresentationTimeStamp(double seconds) noexcept { presentationTimeStamp_ = seconds; }

 private:
  SampleBuffer() = default;

  std::shared_ptr<PixelBuffer> pixelBuffer_;
  std::map<std::string, SampleAttachment, std::less<>> attachments_;
  std::optional<AudioStreamBasicDescription> description_;
  std::shared_ptr<const std::vector<std::uint8_t>> dataBlock_;
  std::int64_t numSamples_ = 0;
  double presentationTimeStamp_ = 0;
};

}  // namespace zentrel

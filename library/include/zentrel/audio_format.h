#pragma once

#include <zentrel/audio_stream_basic_description.h>

#include <cstdint>
#include <optional>

namespace zentrel {

/// The sample formats that have a name of their own (raw values as the
/// platform numbers them).
enum class AudioCommonFormat : std::uint32_t {
  otherFormat = 0,
  pcmFormatFloat32 = 1,
  pcmFormatFloat64 = 2,
  pcmFormatInt16 = 3,
  pcmFormatInt32 = 4,
};

/// A validated format of uncompressed (linear PCM) audio, interleaved or
/// not. A value type.
class AudioFormat {
 public:
  /// Limits of what is accepted as a description.
  static constexpr double maxSampleRate = 768'000;
  static constexpr std::uint32_t maxChannelCount = 64;

  /// The format a description names, or none when it is not linear PCM or
  /// is inconsistent: sample rate not in (0, maxSampleRate], channel count
  /// not in [1, maxChannelCount], bits per channel not a multiple of 8 up
  /// to 64 (32 or 64 for floats), more than one frame per packet, bytes per
  /// packet other than bytes per frame, or bytes per frame too small for the
  /// samples (exactly their size when packed, containers of at most 8
  /// bytes otherwise). mReserved is ignored and kept as 0.
  static std::optional<AudioFormat> fromStreamDescription(const AudioStreamBasicDescription& description);

  /// A packed, native-endian format of one of the common sample types, or
  /// none for `otherFormat` or an invalid rate or channel count.
  static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                         std::uint32_t channelCount, bool interleaved);

  const AudioStreamBasicDescription& streamDescription() const noexcept { return description_; }
  double sampleRate() const noexcept { return description_.mSampleRate; }
  std::uint32_t channelCount() const noexcept { return description_.mChannelsPerFrame; }
  bool isInterleaved() const noexcept {
    return description_.mChannelsPerFrame == 1 ||
           (description_.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  }
  AudioCommonFormat commonFormat() const noexcept;
  /// Bytes of one frame in one buffer (all channels when interleaved).
  std::uint32_t bytesPerFrame() const noexcept { return description_.mBytesPerFrame; }
  /// Buffers a PCM buffer of this format has: 1 when interleaved, one per
  /// channel otherwise.
  std::uint32_t bufferCount() const noexcept { return isInterleaved() ? 1 : channelCount(); }

  bool operator==(const AudioFormat&) const = default;

 private:
  explicit AudioFormat(const AudioStreamBasicDescription& description) : description_(description) {}
  AudioStreamBasicDescription description_;
};

}  // namespace zentrel

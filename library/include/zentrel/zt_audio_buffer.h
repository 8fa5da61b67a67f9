#pragma once

#include <zentrel/audio_pcm_buffer.h>

#include <memory>
#include <utility>
#include <vector>

namespace zentrel {

/// 10 ms of audio as the media engine processes it, handed to an
/// `AudioCustomProcessingDelegate`: one array of 32-bit float samples per
/// channel, with values in the range of 16-bit integers. A view: the
/// samples belong to the engine and are valid only during the call that
/// hands the buffer over; they may be changed in place.
class ZTAudioBuffer {
 public:
  /// A view of `frames` samples per channel (the library makes it from the
  /// engine's buffer).
  ZTAudioBuffer(std::vector<float*> channels, int frames, int framesPerBand, int bands)
      : channels_(std::move(channels)), frames_(frames), framesPerBand_(framesPerBand), bands_(bands) {}

  int channels() const noexcept { return static_cast<int>(channels_.size()); }
  int frames() const noexcept { return frames_; }
  int framesPerBand() const noexcept { return framesPerBand_; }
  int bands() const noexcept { return bands_; }
  /// One channel's samples, or null for an index out of range.
  float* rawBufferForChannel(int channel) const noexcept {
    return channel >= 0 && channel < channels() ? channels_[static_cast<std::size_t>(channel)] : nullptr;
  }

  /// The samples as a new PCM buffer: 16-bit integers, non-interleaved, at
  /// frames × 100 Hz (the buffer holds 10 ms), each value clamped to the
  /// 16-bit range and truncated toward zero. Null when no format or buffer
  /// can be made (no channels or no frames).
  std::shared_ptr<AudioPCMBuffer> toAudioPCMBuffer() const;

 private:
  std::vector<float*> channels_;
  int frames_;
  int framesPerBand_;
  int bands_;
};

}  // namespace zentrel

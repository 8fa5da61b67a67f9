#pragma once

#include <zentrel/audio_pcm_buffer.h>

#include <cstdint>
#include <memory>

namespace zentrel {

/// Converts PCM buffers of one format into another: sample type (16- or
/// 32-bit integers, 32- or 64-bit floats, native byte order), channel count,
/// interleaving and sample rate. Every conversion writes into the same
/// `outputBuffer()`.
///
/// Rates change by linear interpolation, buffer by buffer: cheap and exact
/// at equal rates, but nothing is filtered (downsampling aliases what lies
/// above the new Nyquist frequency) and no fractional position carries over
/// between buffers. Mono to more channels copies the channel, more to mono
/// averages them; otherwise channels map one to one and extra output
/// channels are silent. Integers map to floats by 2^(bits-1); floats map
/// back rounded and clamped.
///
/// A reference type; not synchronised.
class AudioConverter {
 public:
  /// A converter, or null when either format has no common sample type or
  /// the output buffer cannot be made.
  static std::shared_ptr<AudioConverter> create(const AudioFormat& inputFormat,
                                                const AudioFormat& outputFormat,
                                                std::uint32_t outputCapacity);

  const AudioFormat& inputFormat() const noexcept { return inputFormat_; }
  const AudioFormat& outputFormat() const noexcept { return outputFormat_; }
  /// Reused by every conversion: copy what must outlive the next one.
  const std::shared_ptr<AudioPCMBuffer>& outputBuffer() const noexcept { return outputBuffer_; }

  /// Converts the buffer's samples into `outputBuffer()`, whose length
  /// becomes the buffer's length at the output rate (truncated), at most
  /// the output capacity; frames beyond the capacity are dropped. Throws
  /// `ZentrelError(invalidParameter)` when the buffer is not in
  /// `inputFormat()`.
  void convert(const AudioPCMBuffer& buffer);

 private:
  AudioConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat,
                 std::shared_ptr<AudioPCMBuffer> outputBuffer);

  AudioFormat inputFormat_;
  AudioFormat outputFormat_;
  std::shared_ptr<AudioPCMBuffer> outputBuffer_;
};

}  // namespace zentrel

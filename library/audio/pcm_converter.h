#pragma once

#include <zentrel/audio_pcm_buffer.h>

#include <cstdint>
#include <optional>

namespace zentrel::audio {

// The one conversion routine behind `AudioConverter` and the buffer
// operations; its behaviour is documented on `AudioConverter`.

/// Whether `convertPcm` reads and writes this format: a common sample type
/// (16/32-bit integers, 32/64-bit floats, native byte order).
bool isConvertiblePcmFormat(const AudioFormat& format);

/// Frames that `inputFrames` frames at `inputRate` make at `outputRate`
/// (outputRate * inputFrames / inputRate, truncated); none when that does
/// not fit 32 bits or a rate is not positive.
std::optional<std::uint32_t> convertedFrameCount(std::uint64_t inputFrames, double inputRate,
                                                 double outputRate);

/// Converts the frameLength() frames of `input` into the first
/// `outputFrames` frames of `output` and sets its length to outputFrames.
/// Requires convertible formats and outputFrames <= output's capacity.
void convertPcm(const AudioPCMBuffer& input, AudioPCMBuffer& output, std::uint32_t outputFrames);

}  // namespace zentrel::audio

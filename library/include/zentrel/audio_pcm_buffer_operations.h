#pragma once

#include <zentrel/audio_pcm_buffer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zentrel {

// Operations on PCM buffers. Those that can fail return none (a null
// buffer) and log the reason at error level.

/// Frames [from, to) of `buffer` in a new buffer of its format, with
/// capacity and length to - from. Throws `ZentrelError(invalidParameter)`
/// unless 0 <= from <= to <= buffer.frameLength(); null when the memory
/// cannot be had.
std::shared_ptr<AudioPCMBuffer> copySegment(const AudioPCMBuffer& buffer, std::int64_t from,
                                            std::int64_t to);
/// The whole length of `buffer` in a new buffer.
std::shared_ptr<AudioPCMBuffer> copySegment(const AudioPCMBuffer& buffer);

/// `buffer` at `sampleRate`, with its sample type, channels and
/// interleaving: `buffer` itself when it already has that rate, otherwise a
/// new buffer of sampleRate * length / rate frames (truncated), resampled
/// as `AudioConverter` does (linear interpolation). None for a rate that
/// makes no format, a buffer without a common sample type, or an output
/// that does not fit. `buffer` must not be null.
std::shared_ptr<AudioPCMBuffer> resampleToSampleRate(const std::shared_ptr<AudioPCMBuffer>& buffer,
                                                     double sampleRate);

/// `buffer` itself when it already has `commonFormat`. The one conversion
/// done is 16-bit integer to non-interleaved 32-bit float at the same rate,
/// channels, capacity and length, each sample times 1/32767; anything else
/// gives none. `buffer` must not be null.
std::shared_ptr<AudioPCMBuffer> convertToCommonFormat(const std::shared_ptr<AudioPCMBuffer>& buffer,
                                                      AudioCommonFormat commonFormat);

/// The samples of a 32-bit float, 32-bit integer or 16-bit integer buffer,
/// interleaved (frame by frame, channel by channel), in native byte order;
/// none for other formats or a buffer without sample storage.
std::optional<std::vector<std::uint8_t>> toData(const AudioPCMBuffer& buffer);

}  // namespace zentrel

#pragma once

#include <zentrel/audio_pcm_buffer.h>
#include <zentrel/audio_stream_basic_description.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

namespace zentrel {

class SampleBuffer;

/// An audio buffer as raw PCM bytes plus the stream description that says
/// how to read them. Stateless; safe from any thread.
class BroadcastAudioCodec {
 public:
  struct Metadata {
    std::int32_t sampleCount = 0;  // sample frames in the payload
    AudioStreamBasicDescription description;
    bool operator==(const Metadata&) const = default;
  };

  struct Encoded {
    Metadata metadata;
    std::vector<std::uint8_t> payload;
  };

  class Error : public std::exception {
   public:
    enum class Code { encodingFailed, decodingFailed };
    explicit Error(Code code) noexcept : code_(code) {}
    Code code() const noexcept { return code_; }
    const char* what() const noexcept override;

   private:
    Code code_;
  };

  /// Largest buffer a decoder creates. The sample count and the format come
  /// from the peer; app-audio buffers hold a few milliseconds, so more than
  /// 10 seconds (or 64 MiB) is no audio buffer.
  static constexpr double maxSeconds = 10;
  static constexpr std::size_t maxBytes = std::size_t{64} << 20;

  /// The sample's description, the complete content of its data block and
  /// its sample count, unconverted. Throws `Error(encodingFailed)` when the
  /// description or the data block is missing or the count does not fit a
  /// signed 32-bit integer.
  Encoded encode(const SampleBuffer& sampleBuffer) const;

  /// A PCM buffer of `sampleCount` frames (capacity and length) in the
  /// described format, holding the payload from its start. Payload bytes
  /// beyond those frames are ignored; frames the payload does not reach stay
  /// silent. Throws `Error(decodingFailed)` for an empty payload, a
  /// description that is not valid linear PCM, a negative count, a buffer
  /// over maxSeconds or maxBytes, a non-interleaved format, or a buffer
  /// without data storage (0 frames).
  std::shared_ptr<AudioPCMBuffer> decode(std::span<const std::uint8_t> payload,
                                         const Metadata& metadata) const;
};

}  // namespace zentrel

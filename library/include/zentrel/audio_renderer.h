#pragma once

#include <zentrel/audio_pcm_buffer.h>

#include <memory>

namespace zentrel {

/// Receives audio as PCM buffers (16-bit integers, non-interleaved, 10 ms
/// each), off the engine's audio thread.
class AudioRenderer {
 public:
  virtual ~AudioRenderer() = default;
  virtual void renderPcmBuffer(const std::shared_ptr<AudioPCMBuffer>& pcmBuffer) = 0;
};

}  // namespace zentrel

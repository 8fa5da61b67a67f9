#pragma once

#include <zentrel/zt_audio_buffer.h>

#include <optional>
#include <string>

namespace zentrel {

/// Host code that processes captured or rendered audio in place (installed
/// through `AudioManager`). Called on the engine's audio thread: return
/// quickly, never block.
class AudioCustomProcessingDelegate {
 public:
  virtual ~AudioCustomProcessingDelegate() = default;

  /// A name for logs; none by default.
  virtual std::optional<std::string> audioProcessingName() const { return std::nullopt; }
  virtual void audioProcessingInitializeSampleRateChannels(int sampleRate, int channels) = 0;
  /// Changes the buffer's samples in place.
  virtual void audioProcessingProcessAudioBuffer(ZTAudioBuffer& audioBuffer) = 0;
  virtual void audioProcessingRelease() = 0;
};

}  // namespace zentrel

#pragma once

#include "engine/audio_device_module.h"
#include "support/multicast_delegate.h"
#include "support/state_sync.h"

#include <zentrel/audio_custom_processing_delegate.h>
#include <zentrel/audio_renderer.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace zentrel::audio {

/// One of the engine's processing delegates (capture or render): passes
/// each 10 ms buffer to the host's processing target, in place, on the
/// audio thread, then, only while renderers are registered, converts it to
/// a 16-bit PCM buffer and hands that to them on the set's own queue.
class AudioCustomProcessingDelegateAdapter : public MulticastDelegate<AudioRenderer>,
                                             public rtc::AudioProcessingDelegate {
 public:
  /// Renderer notifications waiting beyond this are dropped (newest first):
  /// a renderer slower than the audio must not pile buffers up without end.
  static constexpr std::size_t maxPendingNotifications = 50;  // 500 ms of audio

  AudioCustomProcessingDelegateAdapter();

  /// Held weakly.
  std::shared_ptr<AudioCustomProcessingDelegate> target() const;
  void setTarget(const std::shared_ptr<AudioCustomProcessingDelegate>& target);

  void audioProcessingInitialize(int sampleRate, int channels) override;
  void audioProcessingProcess(rtc::EngineAudioBuffer& buffer) override;
  void audioProcessingRelease() override;

  /// Buffers converted for renderers, and conversions dropped because
  /// renderers lagged, since creation.
  std::uint64_t convertedBufferCount() const noexcept { return converted_.load(); }
  std::uint64_t droppedBufferCount() const noexcept { return dropped_.load(); }

 private:
  StateSync<std::weak_ptr<AudioCustomProcessingDelegate>> target_{std::weak_ptr<AudioCustomProcessingDelegate>{}};
  std::atomic<std::uint64_t> converted_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace zentrel::audio

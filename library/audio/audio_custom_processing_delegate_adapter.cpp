/*
 * Runs each engine buffer through the target first and then converts it for the renderers, so they
 * receive the samples as the target left them. Without a target the renderers are still served.
 */
#include "audio/audio_custom_processing_delegate_adapter.h"

#include <vector>

namespace zentrel::audio {

AudioCustomProcessingDelegateAdapter::AudioCustomProcessingDelegateAdapter()
    : MulticastDelegate<AudioRenderer>("AudioCustomProcessingDelegateAdapter") {}

std::shared_ptr<AudioCustomProcessingDelegate> AudioCustomProcessingDelegateAdapter::target() const {
  // The returned strong reference keeps the target alive for the length of the caller's use.
  return target_.copy().lock();
}

void AudioCustomProcessingDelegateAdapter::setTarget(const std::shared_ptr<AudioCustomProcessingDelegate>& target) {
  target_.mutate([&](std::weak_ptr<AudioCustomProcessingDelegate>& t) { t = target; });
}

void AudioCustomProcessingDelegateAdapter::audioProcessingInitialize(int sampleRate, int channels) {
  if (const auto t = target()) t->audioProcessingInitializeSampleRateChannels(sampleRate, channels);
}

void AudioCustomProcessingDelegateAdapter::audioProcessingProcess(rtc::EngineAudioBuffer& buffer) {
  std::vector<float*> channels;
  channels.reserve(static_cast<std::size_t>(buffer.channels()));
  // These point into the engine's own buffer, so what the target writes changes the engine's audio
  // directly.
  for (int c = 0; c < buffer.channels(); ++c) channels.push_back(buffer.rawBuffer(c));
  ZTAudioBuffer wrapped(std::move(channels), buffer.frames(), buffer.framesPerBand(), buffer.bands());

  if (const auto t = target()) t->audioProcessingProcessAudioBuffer(wrapped);

  if (isDelegatesEmpty()) return;
  // Tested before converting, so a backlog costs the audio thread no conversion work.
  if (counters().count >= maxPendingNotifications) {
    dropped_.fetch_add(1);
    return;
  }
  auto pcm = wrapped.toAudioPCMBuffer();
  if (!pcm) return;
  converted_.fetch_add(1);
  // The renderers share this one converted buffer, which lives until the last notification
  // releases it.
  notify([pcm = std::shared_ptr<AudioPCMBuffer>(std::move(pcm))](AudioRenderer& renderer) {
    renderer.renderPcmBuffer(pcm);
  });
}

void AudioCustomProcessingDelegateAdapter::audioProcessingRelease() {
  if (const auto t = target()) t->audioProcessingRelease();
}

}  // namespace zentrel::audio

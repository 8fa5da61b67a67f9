/*
 * Turns the engine's float samples into a non-interleaved 16-bit PCM buffer with one plane per
 * channel, and returns null rather than a partly filled buffer when a step fails.
 */
#include <zentrel/zt_audio_buffer.h>

#include "audio/audio_module_codes.h"

#include <cstdint>

namespace zentrel {

std::shared_ptr<AudioPCMBuffer> ZTAudioBuffer::toAudioPCMBuffer() const {
  // Rejected while still signed, before the cast to unsigned below. For a valid count the rate
  // follows from the length: 480 frames give 480 * 100 = 48000 Hz.
  if (frames_ <= 0 || channels() == 0) return nullptr;
  // The buffer holds 10 ms, whatever the engine's rate.
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatInt16, frames_ * 100.0,
                                        static_cast<std::uint32_t>(channels()), false);
  if (!format) return nullptr;
  const auto frames = static_cast<std::uint32_t>(frames_);
  auto pcm = AudioPCMBuffer::create(*format, frames);
  if (!pcm || !pcm->setFrameLength(frames)) return nullptr;
  for (std::uint32_t c = 0; c < pcm->bufferCount(); ++c) {
    auto* out = reinterpret_cast<std::int16_t*>(pcm->data(c));
    const float* in = channels_[c];
    if (out == nullptr || in == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = audio::int16SampleFromEngineFloat(in[i]);
  }
  return pcm;
}

}  // namespace zentrel

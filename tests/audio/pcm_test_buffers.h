/*
 * Builds PCM buffers from per-channel lists of doubles and reads them back the same way, so tests
 * needn't deal with layout or sample type. makePcmBuffer and channelSamples go through setSample
 * and sampleAt, which both rely on sampleAddress for the location. Formats outside the common
 * types make both accessors throw std::invalid_argument.
 */
#pragma once

#include <zentrel/audio_pcm_buffer.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace zentrel::test {

inline AudioFormat pcmFormat(AudioCommonFormat type, double rate, std::uint32_t channels, bool interleaved) {
  auto format = AudioFormat::make(type, rate, channels, interleaved);
  if (!format) throw std::invalid_argument("no such test format");
  return *format;
}

inline std::uint8_t* sampleAddress(AudioPCMBuffer& buffer, std::uint32_t frame, std::uint32_t channel) {
  const auto& format = buffer.format();
  const std::uint32_t bytes = format.streamDescription().mBitsPerChannel / 8;
  // bytesPerFrame covers all channels when interleaved but a single channel when planar. For
  // 16-bit stereo, frame 2 of channel 1 is 2 * 4 + 1 * 2 = 10 bytes into data(0), or 2 * 2 = 4
  // bytes into data(1). Nothing is bounds-checked here, so the frame must lie within the capacity.
  if (format.isInterleaved()) return buffer.data(0) + frame * format.bytesPerFrame() + channel * bytes;
  return buffer.data(channel) + frame * format.bytesPerFrame();
}

/// One sample in the format's own units (a 16-bit sample as its integer).
inline double sampleAt(const AudioPCMBuffer& buffer, std::uint32_t frame, std::uint32_t channel) {
  const auto* at = sampleAddress(const_cast<AudioPCMBuffer&>(buffer), frame, channel);
  switch (buffer.format().commonFormat()) {
    // memcpy reads the bytes without assuming alignment or aliasing a byte pointer as another
    // type.
    case AudioCommonFormat::pcmFormatInt16: { std::int16_t v; std::memcpy(&v, at, 2); return v; }
    case AudioCommonFormat::pcmFormatInt32: { std::int32_t v; std::memcpy(&v, at, 4); return v; }
    case AudioCommonFormat::pcmFormatFloat32: { float v; std::memcpy(&v, at, 4); return v; }
    case AudioCommonFormat::pcmFormatFloat64: { double v; std::memcpy(&v, at, 8); return v; }
    case AudioCommonFormat::otherFormat: break;
  }
  throw std::invalid_argument("no common format");
}

inline void setSample(AudioPCMBuffer& buffer, std::uint32_t frame, std::uint32_t channel, double value) {
  auto* at = sampleAddress(buffer, frame, channel);
  switch (buffer.format().commonFormat()) {
    // The cast drops any fraction, and the value must fit the integer type, as an out-of-range
    // conversion is undefined.
    case AudioCommonFormat::pcmFormatInt16: { auto v = static_cast<std::int16_t>(value); std::memcpy(at, &v, 2); return; }
    case AudioCommonFormat::pcmFormatInt32: { auto v = static_cast<std::int32_t>(value); std::memcpy(at, &v, 4); return; }
    case AudioCommonFormat::pcmFormatFloat32: { auto v = static_cast<float>(value); std::memcpy(at, &v, 4); return; }
    case AudioCommonFormat::pcmFormatFloat64: std::memcpy(at, &value, 8); return;
    case AudioCommonFormat::otherFormat: break;
  }
  throw std::invalid_argument("no common format");
}

/// A buffer holding `channels[c][frame]`, its length the samples given.
inline std::shared_ptr<AudioPCMBuffer> makePcmBuffer(const AudioFormat& format,
                                                     const std::vector<std::vector<double>>& channels,
                                                     std::uint32_t extraCapacity = 0) {
  // The first channel sets the frame count, so every other list must be at least as long, and
  // there may be no more lists than the format has channels.
  const auto frames = static_cast<std::uint32_t>(channels.empty() ? 0 : channels[0].size());
  auto buffer = AudioPCMBuffer::create(format, frames + extraCapacity);
  for (std::uint32_t c = 0; c < channels.size(); ++c) {
    for (std::uint32_t f = 0; f < frames; ++f) setSample(*buffer, f, c, channels[c][f]);
  }
  buffer->setFrameLength(frames);
  return buffer;
}

/// Every sample of one channel over the buffer's length.
inline std::vector<double> channelSamples(const AudioPCMBuffer& buffer, std::uint32_t channel) {
  std::vector<double> samples;
  for (std::uint32_t f = 0; f < buffer.frameLength(); ++f) samples.push_back(sampleAt(buffer, f, channel));
  return samples;
}

}  // namespace zentrel::test

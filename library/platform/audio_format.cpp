/*
 * Turns a stream description into an AudioFormat only when it is linear PCM whose sizes agree with
 * one another. make builds a description from a common format and sends it through
 * fromStreamDescription, so both routes obey the same rules, and commonFormat works the
 * classification back out of the stored fields.
 */
#include <zentrel/audio_format.h>

#include <cmath>

namespace zentrel {

std::optional<AudioFormat> AudioFormat::fromStreamDescription(
    const AudioStreamBasicDescription& description) {
  const auto& d = description;
  if (d.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
  // The finite check must stay: NaN makes both comparisons false and would otherwise pass.
  if (!std::isfinite(d.mSampleRate) || d.mSampleRate <= 0 || d.mSampleRate > maxSampleRate) {
    return std::nullopt;
  }
  if (d.mChannelsPerFrame < 1 || d.mChannelsPerFrame > maxChannelCount) return std::nullopt;
  if (d.mBitsPerChannel == 0 || d.mBitsPerChannel > 64 || d.mBitsPerChannel % 8 != 0) {
    return std::nullopt;
  }
  if ((d.mFormatFlags & kAudioFormatFlagIsFloat) != 0 && d.mBitsPerChannel != 32 &&
      d.mBitsPerChannel != 64) {
    return std::nullopt;
  }
  if (d.mFramesPerPacket != 1 || d.mBytesPerPacket != d.mBytesPerFrame) return std::nullopt;

  // With one channel both layouts are the same, so mono counts as interleaved whatever the flag
  // says.
  const bool interleaved =
      d.mChannelsPerFrame == 1 || (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  // A non-interleaved frame size covers one channel's buffer. Interleaved stereo with 24-bit
  // samples and 8 bytes per frame gives 2 samples, 3 sample bytes and a 4-byte container: accepted
  // unpacked, refused if flagged as packed.
  const std::uint32_t samplesPerFrame = interleaved ? d.mChannelsPerFrame : 1;
  const std::uint32_t sampleBytes = d.mBitsPerChannel / 8;
  if (d.mBytesPerFrame % samplesPerFrame != 0) return std::nullopt;
  const std::uint32_t containerBytes = d.mBytesPerFrame / samplesPerFrame;
  if ((d.mFormatFlags & kAudioFormatFlagIsPacked) != 0) {
    if (containerBytes != sampleBytes) return std::nullopt;
  } else if (containerBytes < sampleBytes || containerBytes > 8) {
    return std::nullopt;
  }

  AudioStreamBasicDescription stored = d;
  stored.mReserved = 0;
  return AudioFormat(stored);
}

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
  std::uint32_t bits = 0;
  std::uint32_t flags = kAudioFormatFlagIsPacked;
  switch (commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32: bits = 32; flags |= kAudioFormatFlagIsFloat; break;
    case AudioCommonFormat::pcmFormatFloat64: bits = 64; flags |= kAudioFormatFlagIsFloat; break;
    case AudioCommonFormat::pcmFormatInt16: bits = 16; flags |= kAudioFormatFlagIsSignedInteger; break;
    case AudioCommonFormat::pcmFormatInt32: bits = 32; flags |= kAudioFormatFlagIsSignedInteger; break;
    case AudioCommonFormat::otherFormat: return std::nullopt;
  }
  if (!interleaved) flags |= kAudioFormatFlagIsNonInterleaved;
  AudioStreamBasicDescription d;
  d.mSampleRate = sampleRate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = flags;
  d.mBitsPerChannel = bits;
  d.mChannelsPerFrame = channelCount;
  d.mFramesPerPacket = 1;
  // Stereo float32 gives 8 bytes interleaved and 4 otherwise. An out-of-range rate or channel
  // count is left for fromStreamDescription to refuse.
  d.mBytesPerFrame = bits / 8 * (interleaved ? channelCount : 1);
  d.mBytesPerPacket = d.mBytesPerFrame;
  return fromStreamDescription(d);
}

AudioCommonFormat AudioFormat::commonFormat() const noexcept {
  const auto& d = description_;
  if ((d.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0) return AudioCommonFormat::otherFormat;
  const std::uint32_t samplesPerFrame = isInterleaved() ? d.mChannelsPerFrame : 1;
  if (d.mBytesPerFrame != d.mBitsPerChannel / 8 * samplesPerFrame) {
    return AudioCommonFormat::otherFormat;  // samples in wider containers
  }
  if ((d.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
    // fromStreamDescription lets floats through only at 32 or 64 bits, so the other case is 64.
    return d.mBitsPerChannel == 32 ? AudioCommonFormat::pcmFormatFloat32
                                   : AudioCommonFormat::pcmFormatFloat64;
  }
  // Integers of other widths, such as 8 or 24 bits, and unsigned ones fall through to otherFormat.
  if ((d.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0) {
    if (d.mBitsPerChannel == 16) return AudioCommonFormat::pcmFormatInt16;
    if (d.mBitsPerChannel == 32) return AudioCommonFormat::pcmFormatInt32;
  }
  return AudioCommonFormat::otherFormat;
}

}  // namespace zentrel

#pragma once

#include <cstdint>

namespace zentrel {

/// The layout of a stream of audio samples, field for field the platform's
/// description of an audio stream.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;  // frames per second
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;  // of one buffer: all channels when interleaved, one otherwise
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;

  bool operator==(const AudioStreamBasicDescription&) const = default;
};

/// mFormatID of uncompressed samples, 'lpcm'.
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;

/// mFormatFlags bits.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr std::uint32_t kAudioFormatFlagIsNonMixable = 1u << 6;

}  // namespace zentrel

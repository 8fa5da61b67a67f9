// Writes a seed corpus for broadcast_decode_fuzzer: real frames as the
// extension sends them, each with a valid header (and the same payloads in
// the fuzzer's raw modes), from our own encoders and from TurboJPEG
// directly for the encodings ours never makes (4:2:0, grey, progressive).
//   broadcast_fuzz_seeds <directory>
#include "broadcast/broadcast_image_codec.h"
#include "broadcast/broadcast_ipc_header.h"

#include <zentrel/audio_stream_basic_description.h>
#include <zentrel/pixel_buffer.h>

#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace zentrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Replaces a file of the same name. The directory must already exist, since opening a file does
// not create it.
void write(const std::string& directory, const std::string& name, const Bytes& bytes) {
  std::ofstream(directory + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Mode 0: header length, header, payload.
Bytes message(const BroadcastIPCHeader& header, const Bytes& payload) {
  const auto encoded = header.encode();
  // The leading 0 selects the mode, then comes the header length, low byte first: 300 would be
  // stored as 0x2C, 0x01. Two bytes limit the encoded header to 65535 bytes.
  Bytes bytes{0, static_cast<std::uint8_t>(encoded.size() & 0xFF), static_cast<std::uint8_t>(encoded.size() >> 8)};
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Mode 1: width, height, JPEG.
Bytes rawImage(std::uint16_t width, std::uint16_t height, const Bytes& jpeg) {
  // The sizes are those the decoder is told, which need not match the picture inside the JPEG.
  Bytes bytes{1, static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
              static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8)};
  bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
  return bytes;
}

// Mode 2: sample count, description, PCM.
Bytes rawAudio(std::int32_t count, const AudioStreamBasicDescription& d, const Bytes& pcm) {
  // One mode byte, the count at offset 1, the sample rate at 5 and seven 4-byte fields from 13, so
  // the PCM begins at offset 41. The numbers are copied in the host's byte order, just as the
  // fuzzer copies them out.
  Bytes bytes(1 + 4 + 8 + 7 * 4);
  bytes[0] = 2;
  std::memcpy(&bytes[1], &count, 4);
  std::memcpy(&bytes[5], &d.mSampleRate, 8);
  // The order must be the one in which the fuzzer takes the fields, or each value lands in the
  // wrong place.
  const std::uint32_t fields[] = {d.mFormatID,     d.mFormatFlags,      d.mBytesPerPacket, d.mFramesPerPacket,
                                  d.mBytesPerFrame, d.mChannelsPerFrame, d.mBitsPerChannel};
  std::memcpy(&bytes[13], fields, sizeof(fields));
  bytes.insert(bytes.end(), pcm.begin(), pcm.end());
  return bytes;
}

// Repeatable filler, so every run writes the same input bytes: byte i is i * step modulo 256, and
// with step 13 byte 20 is 260 - 256 = 4.
std::vector<std::uint8_t> pattern(std::size_t size, int step) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * step);
  return bytes;
}

// Compresses a patterned BGRA picture at quality 60 with the given subsampling and flags. Returns
// empty bytes if the compressor cannot be created or the compression fails.
Bytes turboJpeg(int width, int height, int subsampling, int flags) {
  const auto pixels = pattern(static_cast<std::size_t>(width) * height * 4, 13);
  tjhandle handle = tjInitCompress();
  // Starting from null makes TurboJPEG allocate the output itself, so it has to be released with
  // tjFree, after the bytes are copied into the vector.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Bytes jpeg;
  if (handle && tjCompress2(handle, pixels.data(), width, width * 4, height, TJPF_BGRA, &out, &size, subsampling, 60,
                            flags) == 0) {
    jpeg.assign(out, out + size);
  }
  tjFree(out);
  if (handle) tjDestroy(handle);
  return jpeg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  auto pixels = PixelBuffer::create(24, 16);
  {
    // The block ends the lock's life before the encoders below read the buffer.
    auto lock = pixels->lockForWriting();
    for (std::size_t i = 0; i < pixels->dataSize(); ++i) lock.baseAddress()[i] = static_cast<std::uint8_t>(i * 7);
  }
  const auto jpeg = BroadcastImageCodec(1.0).encode(*pixels);
  const auto smallJpeg = BroadcastImageCodec(0.2).encode(*pixels);
  // 4:2:0 works in blocks of 16 by 16 pixels, so 20 by 12 leaves partly filled blocks at the right
  // and bottom edges.
  const auto subsampled = turboJpeg(20, 12, TJSAMP_420, 0);
  const auto grey = turboJpeg(16, 16, TJSAMP_GRAY, 0);
  // One pixel more each way than a 16 by 8 block of 4:2:2, so the last column and row need blocks
  // of their own.
  const auto progressive = turboJpeg(17, 9, TJSAMP_422, TJFLAG_PROGRESSIVE);

  write(dir, "image", message(BroadcastIPCHeader::image({24, 16}, VideoRotation::_90), jpeg));
  // A picture larger than its box is cut, a smaller one padded.
  write(dir, "image_clip", message(BroadcastIPCHeader::image({8, 30}, VideoRotation::_0), smallJpeg));
  // The 24 by 16 picture leaves 6 columns and 4 rows of this box uncovered. The 8 by 30 box above
  // does both at once: 16 columns too many, 14 rows too few.
  write(dir, "image_pad", message(BroadcastIPCHeader::image({30, 20}, VideoRotation::_180), smallJpeg));
  write(dir, "image_420", message(BroadcastIPCHeader::image({20, 12}, VideoRotation::_270), subsampled));
  write(dir, "image_grey", message(BroadcastIPCHeader::image({16, 16}, VideoRotation::_0), grey));
  write(dir, "image_progressive", message(BroadcastIPCHeader::image({17, 9}, VideoRotation::_0), progressive));
  write(dir, "raw_image", rawImage(24, 16, smallJpeg));
  // The picture is 17 by 9, so the size given here is one column and one row too small.
  write(dir, "raw_image_progressive", rawImage(16, 8, progressive));

  // Two channels of 2 bytes make the 4 bytes per frame.
  const AudioStreamBasicDescription int16Stereo{48000, kAudioFormatLinearPCM,
                                                kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                                4, 1, 4, 2, 16, 0};
  const AudioStreamBasicDescription float32Mono{44100, kAudioFormatLinearPCM,
                                                kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};
  // Samples in wider containers, as some devices deliver them.
  const AudioStreamBasicDescription int24In32{16000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger,
                                              8, 1, 8, 2, 24, 0};
  // Refused: planar buffers do not travel in one payload.
  const AudioStreamBasicDescription planar{48000, kAudioFormatLinearPCM,
                                           kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                                               kAudioFormatFlagIsNonInterleaved,
                                           4, 1, 4, 2, 32, 0};
  // The payload matches the header: 4 samples of 4 bytes are 16 bytes.
  write(dir, "audio", message(BroadcastIPCHeader::audio({4, int16Stereo}), pattern(16, 3)));
  write(dir, "audio_float", message(BroadcastIPCHeader::audio({5, float32Mono}), pattern(20, 5)));
  // The header announces 8 samples of 8 bytes, 64 in all, but the payload holds 24, enough for
  // only 3.
  write(dir, "audio_short", message(BroadcastIPCHeader::audio({8, int24In32}), pattern(24, 7)));
  // The length is right for two channels of 2 samples at 4 bytes each, so the planar flag is what
  // sets this seed apart, not a short payload.
  write(dir, "audio_planar", message(BroadcastIPCHeader::audio({2, planar}), pattern(16, 9)));
  // Neither image nor audio, so the fuzzer decodes no payload and checks only that the header
  // survives re-encoding.
  write(dir, "wants_audio", message(BroadcastIPCHeader::wantsAudio(true), {}));
  // The raw modes carry no property list, so a changed byte alters a description field or a sample
  // directly. Both payloads fit their counts: 4 * 4 = 16 bytes here and 3 * 4 = 12 in the next.
  write(dir, "raw_audio", rawAudio(4, int16Stereo, pattern(16, 9)));
  write(dir, "raw_audio_float", rawAudio(3, float32Mono, pattern(12, 11)));
  return 0;
}

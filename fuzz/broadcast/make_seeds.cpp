// Writes a seed corpus for broadcast_decode_fuzzer from our own encoders:
//   broadcast_fuzz_seeds <directory>
#include "broadcast/broadcast_image_codec.h"
#include "broadcast/broadcast_ipc_header.h"

#include <zentrel/pixel_buffer.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace zentrel;

namespace {

void write(const std::string& directory, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(directory + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds a mode 0 input: mode byte, header length, header, payload. The length is two
// little-endian bytes, so a 300-byte header is stored as 44, 1; the header has to stay below 65536
// bytes to fit.
std::vector<std::uint8_t> message(const BroadcastIPCHeader& header, const std::vector<std::uint8_t>& payload) {
  const auto encoded = header.encode();
  std::vector<std::uint8_t> bytes{0, static_cast<std::uint8_t>(encoded.size() & 0xFF),
                                  static_cast<std::uint8_t>(encoded.size() >> 8)};
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  auto pixels = PixelBuffer::create(24, 16);
  {
    auto lock = pixels->lockForWriting();
    for (std::size_t i = 0; i < pixels->dataSize(); ++i) lock.baseAddress()[i] = static_cast<std::uint8_t>(i * 7);
  }
  const auto jpeg = BroadcastImageCodec(1.0).encode(*pixels);
  const auto smallJpeg = BroadcastImageCodec(0.2).encode(*pixels);

  AudioStreamBasicDescription d{48000, kAudioFormatLinearPCM, 12, 4, 1, 4, 2, 16, 0};
  write(dir, "image", message(BroadcastIPCHeader::image({24, 16}, VideoRotation::_90), jpeg));
  // The header claims 8 by 30 although the JPEG was made from 24 by 16 pixels, so it is smaller
  // one way and larger the other. The fuzzer traps if a decoded buffer lacks the header's size.
  write(dir, "image_clip", message(BroadcastIPCHeader::image({8, 30}, VideoRotation::_0), smallJpeg));
  write(dir, "audio", message(BroadcastIPCHeader::audio({4, d}), std::vector<std::uint8_t>(16, 3)));
  write(dir, "wants_audio", message(BroadcastIPCHeader::wantsAudio(true), {}));

  // Mode 1 has no encoded header: width 24 and height 16 follow the mode byte as little-endian
  // 16-bit values.
  std::vector<std::uint8_t> raw{1, 24, 0, 16, 0};
  raw.insert(raw.end(), smallJpeg.begin(), smallJpeg.end());
  write(dir, "raw_image", raw);

  // Mode 2 layout without padding: mode at 0, sample count at 1, sample rate at 5, seven 4-byte
  // fields from 13, so the PCM data starts at 41.
  std::vector<std::uint8_t> audio(1 + 4 + 8 + 7 * 4);
  audio[0] = 2;
  const std::int32_t count = 4;
  std::memcpy(&audio[1], &count, 4);
  std::memcpy(&audio[5], &d.mSampleRate, 8);
  // The order must match the fuzzer's take calls, which read these fields one after another.
  const std::uint32_t fields[] = {d.mFormatID,     d.mFormatFlags,      d.mBytesPerPacket, d.mFramesPerPacket,
                                  d.mBytesPerFrame, d.mChannelsPerFrame, d.mBitsPerChannel};
  std::memcpy(&audio[13], fields, sizeof(fields));
  // Appends 16 bytes of value 9 as PCM: four frames of 4 bytes, matching the count above.
  audio.resize(audio.size() + 16, 9);
  write(dir, "raw_audio", audio);
  return 0;
}

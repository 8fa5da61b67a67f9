// Writes a seed corpus for broadcast_ipc_fuzzer: socket streams made by our
// own framing and encoders.
//   broadcast_ipc_fuzz_seeds <directory>
#include "broadcast/broadcast_image_codec.h"
#include "broadcast/broadcast_ipc_header.h"
#include "broadcast/ipc_protocol.h"

#include <zentrel/pixel_buffer.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

using namespace zentrel;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds one message as it appears on the socket: length prefix, encoded header, payload. The
// first length passed to frameHeader covers header and payload together, the second the payload
// alone, so the header's size is their difference.
Bytes frame(const BroadcastIPCHeader& header, const Bytes& payload) {
  const Bytes encoded = header.encode();
  const auto prefix = IPCProtocol::frameHeader(encoded.size() + payload.size(), payload.size());
  Bytes out(prefix->begin(), prefix->end());
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The pattern byte comes first because the fuzzer takes it off to choose its read sizes; the
// messages follow back to back as one stream.
void write(const std::string& directory, const std::string& name, std::uint8_t pattern,
           const std::vector<Bytes>& messages) {
  Bytes out{pattern};
  for (const auto& m : messages) out.insert(out.end(), m.begin(), m.end());
  std::ofstream(directory + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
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
  const Bytes jpeg = BroadcastImageCodec().encode(*pixels);
  BroadcastAudioCodec::Metadata audio;
  audio.sampleCount = 4;
  audio.description = {48000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                       4, 1, 4, 2, 16, 0};

  const Bytes image = frame(BroadcastIPCHeader::image({24, 16}, VideoRotation::_90), jpeg);
  // Four samples of 4 bytes each (two channels of 16 bits) need exactly these 16 payload bytes.
  const Bytes pcm = frame(BroadcastIPCHeader::audio(audio), Bytes(16, 1));
  const Bytes wants = frame(BroadcastIPCHeader::wantsAudio(true), {});
  const Bytes wantsWithPayload = frame(BroadcastIPCHeader::wantsAudio(false), Bytes{1, 2, 3});
  // An even pattern makes the fuzzer feed whole chunks, an odd one varying sizes: with 1 the first
  // read asks for 31 % 256 + 1 = 32 bytes.
  write(dir, "image", 0, {image});
  write(dir, "audio", 1, {pcm});
  write(dir, "mixed", 3, {wantsWithPayload, pcm, image, pcm, wants});
  // The second message stops after 20 bytes, so the stream ends in the middle of it.
  write(dir, "truncated", 5, {image, Bytes(image.begin(), image.begin() + 20)});
  // After a good message, the prefix announces 4 bytes in total but a payload of 5.
  write(dir, "payload-longer", 0, {pcm, Bytes{4, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4}});
  // Announces a message of 0xFFFFFFFF bytes and delivers six, which exercises the fuzzer's check
  // that buffer memory follows what arrived.
  write(dir, "huge-announcement", 7, {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 'b', 'p', 'l', 'i', 's', 't'}});
  return 0;
}

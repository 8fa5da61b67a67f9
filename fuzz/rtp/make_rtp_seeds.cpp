// Writes a seed corpus for rtp_packet_fuzzer: packets as publishers send
// them, with the mid and rid one-byte extension elements (ids 1 and 2),
// audio level, CSRCs, a two-byte extension and padding, carrying the
// payloads the keyframe test reads.
//   rtp_fuzz_seeds <directory>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
  std::uint8_t payloadType = 96;
  bool marker = false;
  std::vector<std::uint32_t> csrcs;
  std::uint16_t profile = 0;  // 0: no extension
  Bytes extension;            // its words, padded here to a multiple of four
  Bytes payload;
  std::uint8_t padding = 0;
};

Bytes encode(const Packet& p) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(0x80 | (p.padding ? 0x20 : 0) | (p.profile ? 0x10 : 0) | p.csrcs.size()));
  out.push_back(static_cast<std::uint8_t>((p.marker ? 0x80 : 0) | p.payloadType));
  for (std::uint8_t b : {0x12, 0x34, 0x00, 0x01, 0x5f, 0x90, 0x11, 0x22, 0x33, 0x44}) out.push_back(b);
  for (std::uint32_t csrc : p.csrcs) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(csrc >> shift));
  }
  if (p.profile) {
    Bytes words = p.extension;
    words.resize((words.size() + 3) / 4 * 4, 0);
    out.push_back(static_cast<std::uint8_t>(p.profile >> 8));
    out.push_back(static_cast<std::uint8_t>(p.profile));
    out.push_back(static_cast<std::uint8_t>(words.size() / 4 >> 8));
    out.push_back(static_cast<std::uint8_t>(words.size() / 4));
    out.insert(out.end(), words.begin(), words.end());
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  if (p.padding) {
    out.insert(out.end(), p.padding - 1, 0);
    out.push_back(p.padding);
  }
  return out;
}

void write(const std::string& directory, const std::string& name, const Packet& packet) {
  const Bytes bytes = encode(packet);
  std::ofstream(directory + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One-byte elements: mid "0", rid "h".
const Bytes kMidRid = {0x10, '0', 0x20, 'h'};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  // VP8 keyframe start: descriptor with 15-bit picture id, TL0PICIDX and
  // TID, then the key frame tag.
  write(dir, "vp8_key",
        {96, false, {}, 0xbede, kMidRid, {0x90, 0xe0, 0x81, 0x23, 0x05, 0x40, 0x50, 0x2a, 0x00, 0x9d, 0x01, 0x2a}});
  write(dir, "vp8_delta", {96, true, {}, 0xbede, kMidRid, {0x90, 0x80, 0x12, 0x31, 0x02, 0x00}});
  write(dir, "vp8_plain", {96, false, {}, 0, {}, {0x10, 0x9c, 0x01, 0x2a}});
  write(dir, "vp9_key", {98, false, {}, 0xbede, kMidRid, {0xaa, 0x81, 0x02, 0x00, 0x00, 0x82, 0x49, 0x83}});
  write(dir, "h264_stap", {102, false, {}, 0xbede, kMidRid,
                           {0x78, 0x00, 0x03, 0x67, 0x42, 0xe0, 0x00, 0x02, 0x68, 0xce, 0x00, 0x02, 0x65, 0x88}});
  write(dir, "h264_fu", {102, false, {}, 0xbede, {0x10, '1'}, {0x7c, 0x85, 0x88, 0x84}});
  // Opus with the audio level element (id 3) and two contributing sources.
  write(dir, "opus_level", {111, true, {0x01020304, 0x0a0b0c0d}, 0xbede, {0x30, 0x9f, 0x10, '2'}, {0x78, 0x01, 0x02}});
  // Two-byte elements (profile 0x100x): mid "0", rid "q".
  write(dir, "two_byte", {96, false, {}, 0x1000, {0x01, 0x01, '0', 0x02, 0x01, 'q'}, {0x10, 0x9c, 0x01}});
  write(dir, "padded", {96, false, {}, 0xbede, kMidRid, {0x10, 0x9c}, 4});
  write(dir, "padding_only", {96, false, {}, 0, {}, {}, 8});
  return 0;
}

/*
 * Checks RTP header parsing and forwarding against packets assembled byte by byte. The first test
 * runs the parser over well-formed and malformed packets and compares the sizes and fields it
 * reports. The second passes a parsed header on to the sizing and writing functions, then compares
 * the whole output packet.
 */
#include "engine/rtp_header.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zentrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Version 2, marker set, payload type 96, sequence 0x1234, timestamp
// 0x01020304, SSRC 0xaabbccdd.
Bytes fixedHeader(std::uint8_t first) {
  // The caller's first byte holds the version in its top two bits, the extension flag in 0x10 and
  // the CSRC count in the low four bits, so 0x92 means version 2, an extension and two CSRCs.
  return {first, 0xe0, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0xcc, 0xdd};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RtpHeaderTest, FindsThePayloadPastCsrcsAndExtension) {
  const Bytes csrc = {0, 0, 0, 1, 0, 0, 0, 2};
  // One-byte extension elements: mid "0" (id 1), rid "q" (id 2), in one word.
  const Bytes extension = {0xbe, 0xde, 0x00, 0x01, 0x10, '0', 0x20, 'q'};
  const Bytes payload = {0x10, 0x9c};
  struct Case {
    const char* what;
    Bytes packet;
    // Both stay empty for a packet that must be rejected. The header size leaves out the
    // extension: two CSRCs give 12 + 8 = 20, and an 8-byte extension moves the payload to 28.
    std::optional<std::size_t> headerSize, payloadOffset;
  };
  const std::vector<Case> cases = {
      {"plain", concat(fixedHeader(0x80), payload), 12, 12},
      {"no payload", fixedHeader(0x80), 12, 12},
      {"two CSRCs", concat(concat(fixedHeader(0x82), csrc), payload), 20, 20},
      {"extension", concat(concat(fixedHeader(0x90), extension), payload), 12, 20},
      {"CSRCs and extension", concat(concat(concat(fixedHeader(0x92), csrc), extension), payload), 20, 28},
      {"empty extension", concat(fixedHeader(0x90), {0xbe, 0xde, 0x00, 0x00}), 12, 16},
      {"too short", Bytes(11, 0x80), {}, {}},
      {"version 1", concat(fixedHeader(0x40), payload), {}, {}},
      {"CSRC list past the end", concat(fixedHeader(0x83), csrc), {}, {}},
      {"extension header cut short", concat(fixedHeader(0x90), {0xbe, 0xde, 0x00}), {}, {}},
      {"extension longer than the packet", concat(fixedHeader(0x90), {0xbe, 0xde, 0x00, 0x02, 0, 0, 0, 0}), {}, {}},
  };
  for (const auto& c : cases) {
    const auto header = rtc::parseRtpHeader(c.packet.data(), c.packet.size());
    // Stops the test on a mismatch, because the checks below dereference both optionals.
    ASSERT_EQ(header.has_value(), c.headerSize.has_value()) << c.what;
    if (!header) continue;
    EXPECT_EQ(header->headerSize, *c.headerSize) << c.what;
    EXPECT_EQ(header->payloadOffset, *c.payloadOffset) << c.what;
    EXPECT_TRUE(header->marker) << c.what;
    EXPECT_EQ(header->payloadType, 96) << c.what;
    EXPECT_EQ(header->sequenceNumber, 0x1234) << c.what;
    EXPECT_EQ(header->timestamp, 0x01020304u) << c.what;
    EXPECT_EQ(header->ssrc, 0xaabbccddu) << c.what;
  }
  EXPECT_FALSE(rtc::parseRtpHeader(nullptr, 12));
}

TEST(RtpHeaderTest, ForwardedPacketLosesItsExtensionAndTakesTheNewNumbers) {
  const Bytes csrc = {0, 0, 0, 7};
  const Bytes extension = {0xbe, 0xde, 0x00, 0x01, 0x10, '0', 0x20, 'q'};
  const Bytes payload = {0x10, 0x9c, 0x01, 0x2a, 0x00};
  const Bytes packet = concat(concat(concat(fixedHeader(0x91), csrc), extension), payload);
  const auto header = rtc::parseRtpHeader(packet.data(), packet.size());
  ASSERT_TRUE(header);
  // The writer receives only a raw output pointer, so the buffer must have its full size first: 12
  // + 4 + 5 = 21 bytes here.
  Bytes out(rtc::forwardedRtpPacketSize(*header, packet.size()));
  rtc::writeForwardedRtpPacket(packet.data(), packet.size(), *header, 111, 0xfffe, 0xdeadbeef, 0x01020304, out.data());
  // 0x81 is 0x91 without the extension flag, still counting one CSRC; 0xef is the kept marker,
  // 0x80, plus payload type 111.
  const Bytes expected = concat(concat({0x81, 0xef, 0xff, 0xfe, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04}, csrc),
                                payload);
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace zentrel

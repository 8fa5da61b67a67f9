/*
 * Checks how messages are framed and read back from a byte stream. A frame is an 8-byte prefix of
 * two little-endian 32-bit lengths, content then payload, followed by the header bytes and the
 * payload bytes, so the header's length is the difference of the two. Helpers build such streams,
 * and `run` cuts them into pieces and drains a reader after each one. Tests about a reader's
 * lasting state, limit or memory drive it directly, through feed and next or through prepare,
 * commit and next.
 */
#include "broadcast/ipc_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace zentrel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Reader = IPCProtocol::Reader;
using Status = Reader::Status;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One message on the wire: frame header, header bytes, payload bytes.
Bytes frame(const Bytes& header, const Bytes& payload) {
  // The content length covers both parts: "first" with "payload-1" gives 14 and 9, so 22 bytes
  // with the prefix. The result is dereferenced unchecked, so the sizes must be ones that
  // `frameHeader` accepts.
  const auto prefix = IPCProtocol::frameHeader(header.size() + payload.size(), payload.size());
  Bytes out(prefix->begin(), prefix->end());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Writes the two lengths without the checks of `frameHeader`, so a test can announce what the
// encoder refuses, or content that never follows.
Bytes rawFrame(std::uint32_t contentLength, std::uint32_t payloadLength) {
  Bytes out(8);
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: 4156 is 0x103C and becomes 3C 10 00 00.
    out[i] = static_cast<std::uint8_t>(contentLength >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(payloadLength >> (8 * i));
  }
  return out;
}

// Feeds `stream` in pieces of `chunk` bytes and collects what comes out.
struct Outcome {
  std::vector<IPCProtocol::Message> messages;
  // Set from the status that ended the last drain; once true, no more of the stream is fed.
  bool corrupt = false;
  bool partial = false;
};

Outcome run(const Bytes& stream, std::size_t chunk) {
  Reader reader;
  Outcome outcome;
  for (std::size_t at = 0; at < stream.size() && !outcome.corrupt; at += chunk) {
    const std::size_t count = std::min(chunk, stream.size() - at);
    reader.feed(std::span(stream).subspan(at, count));
    // One piece can complete several messages, so the reader is drained before the next feed.
    // Without the loop, a stream fed whole would yield just its first message.
    for (;;) {
      IPCProtocol::Message message;
      const auto status = reader.next(message);
      if (status == Status::message) {
        outcome.messages.push_back(std::move(message));
      } else {
        outcome.corrupt = status == Status::corrupt;
        break;
      }
    }
  }
  outcome.partial = reader.hasPartialMessage();
  return outcome;
}

TEST(IPCProtocolTest, FrameHeaderIsLittleEndianContentThenPayloadLength) {
  // A 60-byte header with 4,096 bytes of payload.
  const auto withPayload = IPCProtocol::frameHeader(4156, 4096);
  ASSERT_TRUE(withPayload);
  EXPECT_EQ(Bytes(withPayload->begin(), withPayload->end()), (Bytes{0x3C, 0x10, 0, 0, 0x00, 0x10, 0, 0}));
  const auto without = IPCProtocol::frameHeader(60, 0);
  EXPECT_EQ(Bytes(without->begin(), without->end()), (Bytes{0x3C, 0, 0, 0, 0, 0, 0, 0}));
  // Both lengths at the 32-bit maximum still fit, and equal lengths are valid: the content is then
  // all payload.
  const auto largest = IPCProtocol::frameHeader(0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(Bytes(largest->begin(), largest->end()), Bytes(8, 0xFF));
}

TEST(IPCProtocolTest, LengthsThatCannotBeFramedAreRefused) {
  // 2^32 is the first length that needs a 33rd bit; cut to 32 bits it would read as 0. The last
  // case fits in 32 bits but has more payload than content.
  EXPECT_FALSE(IPCProtocol::frameHeader(std::uint64_t{1} << 32, 0));
  EXPECT_FALSE(IPCProtocol::frameHeader(std::uint64_t{1} << 32, std::uint64_t{1} << 32));
  EXPECT_FALSE(IPCProtocol::frameHeader(10, 11));
}

// Every way of cutting the same stream gives the same messages.
TEST(IPCProtocolTest, MessagesComeOutWholeHoweverTheStreamIsCut) {
  const Bytes big(200'000, 0xAB);  // read straight into its buffer
  Bytes stream = frame(bytes("first"), bytes("payload-1"));
  const Bytes second = frame(bytes("second"), {});
  const Bytes third = frame(bytes("third"), big);
  const Bytes empty = frame({}, {});
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());
  stream.insert(stream.end(), empty.begin(), empty.end());

  // Pieces of 1, 3 and 7 bytes split the 8-byte prefix itself, 8 ends exactly behind the first
  // one, and the last size delivers all four messages in a single feed.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8},
                                  std::size_t{4096}, std::size_t{65536}, stream.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const auto outcome = run(stream, chunk);
    ASSERT_EQ(outcome.messages.size(), 4u);
    EXPECT_FALSE(outcome.corrupt);
    EXPECT_FALSE(outcome.partial);
    EXPECT_EQ(outcome.messages[0].header, bytes("first"));
    EXPECT_EQ(outcome.messages[0].payload, bytes("payload-1"));
    EXPECT_EQ(outcome.messages[0].payloadLength, 9u);
    // P = 0: all content is header, no payload.
    EXPECT_EQ(outcome.messages[1].header, bytes("second"));
    EXPECT_TRUE(outcome.messages[1].payload.empty());
    EXPECT_EQ(outcome.messages[1].payloadLength, 0u);
    EXPECT_EQ(outcome.messages[2].header, bytes("third"));
    EXPECT_EQ(outcome.messages[2].payload, big);
    // Eight zero bytes are a complete message with nothing in it, not a sign to wait for more.
    EXPECT_TRUE(outcome.messages[3].header.empty());
  }
}

TEST(IPCProtocolTest, PayloadAsLongAsTheContentLeavesAnEmptyHeader) {
  // Both lengths are 11, which leaves 11 - 11 = 0 bytes of header. Pieces of 4 also split the
  // prefix between its two lengths.
  const auto outcome = run(frame({}, bytes("all payload")), 4);
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_TRUE(outcome.messages[0].header.empty());
  EXPECT_EQ(outcome.messages[0].payload, bytes("all payload"));
}

TEST(IPCProtocolTest, PayloadLongerThanTheContentIsCorrupt) {
  Bytes stream = frame(bytes("ok"), {});
  // Content 4 with payload 5 would make the header -1 bytes long. The four content bytes are
  // appended below, so missing data cannot be the reason for the result.
  const Bytes bad = rawFrame(4, 5);
  stream.insert(stream.end(), bad.begin(), bad.end());
  stream.insert(stream.end(), {1, 2, 3, 4});
  const auto outcome = run(stream, 3);
  ASSERT_EQ(outcome.messages.size(), 1u);  // what came before is delivered
  EXPECT_TRUE(outcome.corrupt);

  // Once corrupt, it stays so.
  Reader reader;
  reader.feed(bad);
  IPCProtocol::Message message;
  EXPECT_EQ(reader.next(message), Status::corrupt);
  // A well-formed frame does not bring the reader back: after a bad length there is no known place
  // where the next message starts.
  reader.feed(frame(bytes("later"), {}));
  EXPECT_EQ(reader.next(message), Status::corrupt);
  // An empty span leaves a caller that reads through prepare and commit nowhere to put further
  // bytes.
  EXPECT_TRUE(reader.prepare().empty());
}

TEST(IPCProtocolTest, ContentBeyondTheReadersLimitIsCorrupt) {
  Reader reader(1000);
  // The prefix alone is enough to refuse 1001. The limit is inclusive: 1000 passes, and the reader
  // then waits for content.
  reader.feed(rawFrame(1001, 0));
  IPCProtocol::Message message;
  EXPECT_EQ(reader.next(message), Status::corrupt);
  Reader atLimit(1000);
  atLimit.feed(rawFrame(1000, 0));
  EXPECT_EQ(atLimit.next(message), Status::needMore);
}

TEST(IPCProtocolTest, StreamEndingInsideAMessageDeliversNothingOfIt) {
  const Bytes whole = frame(bytes("header"), bytes("payload"));
  // The cuts fall inside the prefix (3), right behind it (8), after 4 of the 6 header bytes (12),
  // and one byte short of the full 21.
  for (const std::size_t cut : {std::size_t{3}, std::size_t{8}, std::size_t{12}, whole.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Bytes stream = frame(bytes("before"), {});
    stream.insert(stream.end(), whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto outcome = run(stream, 5);
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0].header, bytes("before"));
    EXPECT_FALSE(outcome.corrupt);
    EXPECT_TRUE(outcome.partial);
  }
}

// The reader's memory follows the bytes that arrived, not the lengths a
// frame header announces.
TEST(IPCProtocolTest, AnnouncedLengthsAreNotAllocatedBeforeTheBytesArrive) {
  Reader reader;
  // Announces almost 4 GiB of content, almost 2 GiB of it payload. A reader built without a limit
  // takes these lengths as valid and waits, so only its capacity shows whether it reserved them.
  reader.feed(rawFrame(0xFFFFFFFFu, 0x7FFFFFFFu));
  reader.feed(Bytes(10, 1));
  IPCProtocol::Message message;
  EXPECT_EQ(reader.next(message), Status::needMore);
  EXPECT_LE(reader.bufferedCapacity(), 4 * Reader::chunkSize);

  // Growing with what arrives: after 1 MiB of a 4 GiB header, a few MiB.
  const Bytes mebibyte(1 << 20, 2);
  reader.feed(mebibyte);
  EXPECT_EQ(reader.next(message), Status::needMore);
  // The upper bound, 3 MiB plus four chunks, leaves slack for buffer growth; the lower one shows
  // that the received bytes are really held.
  EXPECT_LE(reader.bufferedCapacity(), 3 * mebibyte.size() + 4 * Reader::chunkSize);
  EXPECT_GE(reader.bufferedCapacity(), mebibyte.size());
}

// Reading straight into a message's buffer never swallows the next one.
TEST(IPCProtocolTest, DirectReadsStopAtTheEndOfTheirMessage) {
  const Bytes big(100'000, 7);
  Bytes stream = frame(bytes("a"), big);
  const Bytes next = frame(bytes("b"), bytes("tail"));
  stream.insert(stream.end(), next.begin(), next.end());

  Reader reader;
  std::size_t at = 0;
  std::vector<IPCProtocol::Message> messages;
  while (at < stream.size()) {
    const auto room = reader.prepare();
    // An empty span would make `count` 0, and the loop would never advance.
    ASSERT_FALSE(room.empty());
    const std::size_t count = std::min(room.size(), stream.size() - at);
    // Fills all the room offered, as a large socket read might. Room reaching past the end of the
    // first message would put bytes of the second into its payload, which the comparisons below
    // would show.
    std::memcpy(room.data(), stream.data() + at, count);
    reader.commit(count);
    at += count;
    IPCProtocol::Message message;
    while (reader.next(message) == Status::message) messages.push_back(std::move(message));
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].payload, big);
  EXPECT_EQ(messages[1].header, bytes("b"));
  EXPECT_EQ(messages[1].payload, bytes("tail"));
  EXPECT_FALSE(reader.hasPartialMessage());
}

}  // namespace
}  // namespace zentrel

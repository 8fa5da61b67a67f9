/*
 * Writes and incrementally parses length-prefixed frames: two little-endian 32-bit lengths, then
 * the content, whose last part is the payload. A reading caller fills the span from `prepare`,
 * reports the byte count to `commit`, then calls `next` until it stops returning a message; `feed`
 * does the first two for bytes already in memory. Small reads pass through a shared staging
 * buffer, while large parts are read straight into the message. `filled_` and `stage_` carry the
 * position between calls, so a frame may be split at any byte. Corruption is permanent for a
 * reader.
 */
#include "broadcast/ipc_protocol.h"

#include <algorithm>
#include <cstring>

namespace zentrel {

namespace {

void putLittleEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value >> 16);
  out[3] = static_cast<std::uint8_t>(value >> 24);
}

std::uint32_t getLittleEndian32(const std::uint8_t* in) {
  // Each byte is widened before shifting, since a promoted `int` shifted by 24 could reach the
  // sign bit.
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// Message contents smaller than this are read through the staging buffer,
// so that the messages behind them arrive in the same read.
constexpr std::size_t directReadThreshold = 16 * 1024;

}  // namespace

// `contentLength` includes the payload: a 256-byte header with a 44-byte payload is announced as
// 300 and 44, written 2C 01 00 00 2C 00 00 00. Lengths that do not fit this scheme give `nullopt`.
std::optional<IPCProtocol::FrameHeader> IPCProtocol::frameHeader(std::uint64_t contentLength,
                                                                 std::uint64_t payloadLength) {
  if (contentLength > maxLength || payloadLength > contentLength) return std::nullopt;
  FrameHeader header{};
  putLittleEndian32(header.data(), static_cast<std::uint32_t>(contentLength));
  putLittleEndian32(header.data() + 4, static_cast<std::uint32_t>(payloadLength));
  return header;
}

IPCProtocol::Reader::Reader(std::uint64_t maxContentLength)
    : maxContentLength_(std::min(maxContentLength, maxLength)) {}

std::vector<std::uint8_t>& IPCProtocol::Reader::target() {
  return stage_ == Stage::header ? current_.header : current_.payload;
}

// `filled_` counts the current part only. With lengths 300 and 44 and 100 header bytes stored, 300
// - 44 - 100 = 156 remain.
std::size_t IPCProtocol::Reader::targetRemaining() const {
  switch (stage_) {
    case Stage::frameHeader: return headerLength - frameHeaderFilled_;
    case Stage::header: return contentLength_ - payloadLength_ - filled_;
    case Stage::payload: return payloadLength_ - filled_;
  }
  return 0;
}

// Makes the current part's capacity at least `needed`. It grows
// geometrically with what has arrived (so small reads cost no quadratic
// copying), to at most twice the bytes received plus one chunk, and never
// past the part's announced length.
void IPCProtocol::Reader::reserveTarget(std::size_t needed) {
  auto& part = target();
  if (part.capacity() >= needed) return;
  const std::size_t partLength = filled_ + targetRemaining();
  // With 1 MiB stored of a 3 MiB part, doubling reserves at least 2 MiB, and the next growth stops
  // at 3 MiB.
  part.reserve(std::min(partLength, std::max({needed, 2 * filled_, filled_ + chunkSize})));
}

// The returned span is valid for one `commit`, which relies on `direct_` to know which buffer was
// filled. It is empty once the stream is corrupt.
std::span<std::uint8_t> IPCProtocol::Reader::prepare() {
  direct_ = false;
  if (corrupt_) return {};
  const bool stagingEmpty = stagingBegin_ == stagingEnd_;
  // Staged bytes come earlier in the stream, so a direct read has to wait until they are consumed.
  if (stage_ != Stage::frameHeader && stagingEmpty && !ready_ &&
      targetRemaining() >= directReadThreshold) {
    auto& part = target();
    if (part.capacity() < filled_ + directReadThreshold) reserveTarget(filled_ + directReadThreshold);
    const std::size_t count = std::min(targetRemaining(), part.capacity() - filled_);
    // The vector's size may now run ahead of the bytes received; `filled_` holds the true count.
    if (part.size() < filled_ + count) part.resize(filled_ + count);
    direct_ = true;
    return std::span<std::uint8_t>(part.data() + filled_, count);
  }
  if (staging_.empty()) staging_.resize(chunkSize);
  if (stagingEmpty) {
    stagingBegin_ = stagingEnd_ = 0;
  } else if (stagingEnd_ == staging_.size() && stagingBegin_ > 0) {
    // Unread bytes slide to the front to make room; the ranges may overlap, hence `memmove`.
    std::memmove(staging_.data(), staging_.data() + stagingBegin_, stagingEnd_ - stagingBegin_);
    stagingEnd_ -= stagingBegin_;
    stagingBegin_ = 0;
  }
  // Only when a caller reads on without taking the buffered messages.
  if (stagingEnd_ == staging_.size()) staging_.resize(staging_.size() + chunkSize);
  return std::span<std::uint8_t>(staging_.data() + stagingEnd_, staging_.size() - stagingEnd_);
}

void IPCProtocol::Reader::commit(std::size_t count) {
  if (direct_) {
    direct_ = false;
    filled_ += count;
    consumeStaging();  // completes the part (and the message) when it is full
    return;
  }
  // Staged bytes are not parsed here but on the following `next`.
  stagingEnd_ = std::min(stagingEnd_ + count, staging_.size());
}

void IPCProtocol::Reader::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && !corrupt_) {
    const auto room = prepare();
    const std::size_t count = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), count);
    commit(count);
    bytes = bytes.subspan(count);
  }
}

// Moves buffered bytes into the message being assembled until one message
// is complete, the buffer is empty or the stream turns out corrupt.
void IPCProtocol::Reader::consumeStaging() {
  while (!ready_ && !corrupt_) {
    const std::size_t available = stagingEnd_ - stagingBegin_;
    if (stage_ == Stage::frameHeader) {
      const std::size_t count = std::min(available, headerLength - frameHeaderFilled_);
      if (count == 0) return;
      std::memcpy(frameHeader_.data() + frameHeaderFilled_, staging_.data() + stagingBegin_, count);
      frameHeaderFilled_ += count;
      stagingBegin_ += count;
      if (frameHeaderFilled_ < headerLength) return;
      contentLength_ = getLittleEndian32(frameHeader_.data());
      payloadLength_ = getLittleEndian32(frameHeader_.data() + 4);
      frameHeaderFilled_ = 0;
      // Checked before any content is stored: it keeps the subtraction in `targetRemaining` from
      // wrapping and bounds what a part may reserve.
      if (payloadLength_ > contentLength_ || contentLength_ > maxContentLength_) {
        corrupt_ = true;
        return;
      }
      current_ = Message{};
      current_.payloadLength = payloadLength_;
      stage_ = Stage::header;
      filled_ = 0;
    }
    // An empty part skips the copy, so a frame with both lengths 0 still yields a message.
    if (targetRemaining() > 0) {
      if (stagingBegin_ == stagingEnd_) return;
      const std::size_t count = std::min(stagingEnd_ - stagingBegin_, targetRemaining());
      reserveTarget(filled_ + count);
      if (target().size() < filled_ + count) target().resize(filled_ + count);
      std::memcpy(target().data() + filled_, staging_.data() + stagingBegin_, count);
      filled_ += count;
      stagingBegin_ += count;
      if (targetRemaining() > 0) return;
    }
    // The current part is complete.
    target().resize(filled_);  // capacity never exceeds the announced length
    filled_ = 0;
    if (stage_ == Stage::header) {
      stage_ = Stage::payload;
      continue;
    }
    stage_ = Stage::frameHeader;
    ready_ = std::move(current_);
    // The moved-from message is replaced so the next one starts from a known state.
    current_ = Message{};
  }
}

IPCProtocol::Reader::Status IPCProtocol::Reader::next(Message& message) {
  // Parsing stops at one finished message, so those ahead of a corrupt frame are delivered before
  // `corrupt` is reported.
  consumeStaging();
  if (ready_) {
    message = std::move(*ready_);
    // A moved-from optional still holds a value, and `consumeStaging` would make no progress until
    // it is cleared.
    ready_.reset();
    return Status::message;
  }
  return corrupt_ ? Status::corrupt : Status::needMore;
}

// Staged bytes count even if they form a whole unparsed message, so the answer is meaningful after
// `next` has returned `needMore`.
bool IPCProtocol::Reader::hasPartialMessage() const {
  return stage_ != Stage::frameHeader || frameHeaderFilled_ > 0 || stagingBegin_ < stagingEnd_;
}

std::size_t IPCProtocol::Reader::bufferedCapacity() const {
  // Capacities are summed, not sizes, to measure the memory held.
  std::size_t total = staging_.capacity() + current_.header.capacity() + current_.payload.capacity();
  if (ready_) total += ready_->header.capacity() + ready_->payload.capacity();
  return total;
}

}  // namespace zentrel

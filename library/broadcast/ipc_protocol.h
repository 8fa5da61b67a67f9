#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zentrel {

/// The framing of the broadcast IPC stream. Every message, in both
/// directions, is an 8-byte frame header followed by its content:
///
///   offset 0  4 bytes  L: content length (bytes after the frame header)
///   offset 4  4 bytes  P: payload length (trailing content bytes of raw payload)
///   offset 8  L - P    the encoded message header (binary property list)
///   8 + L - P P        the payload (JPEG or PCM bytes; absent when P = 0)
///
/// Both lengths are unsigned 32-bit little-endian. Messages follow each
/// other without padding. Free of any I/O: the channel feeds it.
class IPCProtocol {
 public:
  static constexpr std::string_view label = "ZTIPCProtocol";
  static constexpr std::string_view payloadSizeKey = "ZTIPCProtocolPayloadSize";
  static constexpr std::size_t headerLength = 8;
  static constexpr std::uint64_t maxLength = 0xFFFF'FFFFu;

  using FrameHeader = std::array<std::uint8_t, headerLength>;

  /// The frame header of a message of `contentLength` bytes whose last
  /// `payloadLength` bytes are payload, or none when it cannot be framed
  /// (a length beyond 32 bits, or a payload longer than the content).
  static std::optional<FrameHeader> frameHeader(std::uint64_t contentLength, std::uint64_t payloadLength);

  /// One received message, split where the frame header said.
  struct Message {
    std::vector<std::uint8_t> header;   // the first L - P content bytes
    std::vector<std::uint8_t> payload;  // the last P content bytes
    std::uint32_t payloadLength = 0;    // P as announced
  };

  /// Cuts a byte stream into messages.
  ///
  /// Bytes go in through `prepare()` / `commit()` (write into the span, then
  /// say how many were written), or `feed()`. Memory follows what has
  /// arrived, not what a frame header announces: a message's buffers grow
  /// as its bytes come in (at most about twice the bytes received, plus one
  /// read chunk), so a peer that announces 4 GiB and sends 10 bytes costs
  /// next to nothing. Not thread-safe: one reader at a time.
  class Reader {
   public:
    enum class Status {
      message,   // next() returned a message
      needMore,  // no complete message is buffered
      corrupt,   // the stream announced something impossible; the reader stays corrupt
    };

    /// Bytes read from the socket in one go while between messages.
    static constexpr std::size_t chunkSize = 64 * 1024;

    /// `maxContentLength` bounds L; a longer announcement is corrupt.
    explicit Reader(std::uint64_t maxContentLength = maxLength);

    /// Where the next bytes of the stream may be written (never empty
    /// unless corrupt). Large message contents are read straight into
    /// their own buffers.
    std::span<std::uint8_t> prepare();
    /// `count` bytes were written at the start of the last `prepare()` span.
    void commit(std::size_t count);
    /// Copies bytes in (for tests and fuzzing).
    void feed(std::span<const std::uint8_t> bytes);

    /// Takes the next complete message, if any.
    Status next(Message& message);

    /// Whether part of a message (frame header or content) is buffered:
    /// a stream that ends now ends truncated.
    bool hasPartialMessage() const;
    /// Bytes of memory the reader holds (for tests of its bounds).
    std::size_t bufferedCapacity() const;

   private:
    enum class Stage { frameHeader, header, payload };

    void consumeStaging();
    std::vector<std::uint8_t>& target();
    std::size_t targetRemaining() const;
    void reserveTarget(std::size_t needed);

    std::uint64_t maxContentLength_;
    Stage stage_ = Stage::frameHeader;
    bool corrupt_ = false;
    FrameHeader frameHeader_{};
    std::size_t frameHeaderFilled_ = 0;
    std::uint32_t contentLength_ = 0;
    std::uint32_t payloadLength_ = 0;
    Message current_;
    std::size_t filled_ = 0;  // bytes of target() written
    std::optional<Message> ready_;
    // Bytes read ahead of the message being assembled.
    std::vector<std::uint8_t> staging_;
    std::size_t stagingBegin_ = 0;
    std::size_t stagingEnd_ = 0;
    bool direct_ = false;  // the last prepare() span lies in target()
  };
};

}  // namespace zentrel

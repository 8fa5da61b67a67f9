#pragma once

#include "broadcast/broadcast_ipc_header.h"
#include "platform/socket_path.h"
#include "support/executors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentrel {

/// A point-to-point message channel between the broadcast extension and its
/// host over a Unix-domain stream socket. Each message is a
/// `BroadcastIPCHeader` optionally followed by a raw payload, framed by
/// `IPCProtocol`.
///
/// Every socket operation of every channel runs on the one serial queue
/// "io.zentrel.ipc.queue". Sends may come from several tasks at once; each
/// message reaches the socket whole, in the order `send` and `enqueue`
/// were called. One task at a time receives.
///
/// App audio given to `enqueue` has no sender waiting for it, so nothing
/// holds it back when the peer stops reading. The write queue therefore
/// keeps at most `appAudioQueueLimit` of it waiting: once the waiting app
/// audio spans more PCM than that, the oldest waiting app-audio messages are
/// dropped (the newest is always kept) and counted. Images, control
/// messages and awaited sends are never dropped.
class IPCChannel : public std::enable_shared_from_this<IPCChannel> {
 public:
  class Error : public std::exception {
   public:
    enum class Code {
      cancelled,       // the channel was closed, or the waiting task cancelled
      corruptMessage,  // framing that announces the impossible
      messageTooLong,  // content that cannot be framed (see maxMessageLength)
    };
    explicit Error(Code code, std::string detail = {});
    Code code() const noexcept { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    Code code_;
    std::string description_;
  };

  struct Message {
    BroadcastIPCHeader header;
    std::optional<std::vector<std::uint8_t>> payload;  // none when the payload length is 0
  };

  /// Content length that both ends accept. The frame allows 4 GiB, but no
  /// broadcast message comes near this (an image is limited to 2^25 pixels,
  /// audio to 64 MiB); a bound keeps a faulty peer from making the host
  /// buffer gigabytes.
  static constexpr std::uint64_t maxMessageLength = std::uint64_t{256} << 20;

  /// Pause between two connection attempts while nobody listens on the
  /// path. A refused connect to a Unix socket fails at once, so retrying
  /// without a pause would spin.
  static constexpr std::chrono::milliseconds connectRetryInterval{50};

  /// The most app audio (`enqueue`d audio messages) left waiting in the
  /// write queue, measured in PCM time (sample count over sample rate), not
  /// in time spent queued: that bounds the buffered bytes whatever the pace
  /// of the producer (a burst as much as a real-time source), needs no
  /// timer, and is the delay the host would hear once it reads again. A
  /// message whose length cannot be told (no positive sample rate) counts as
  /// the whole limit. The message being written is not counted: it cannot be
  /// taken back.
  static constexpr std::chrono::milliseconds appAudioQueueLimit{200};

  /// Between two warnings about dropped app audio; the first drop is
  /// logged at once.
  static constexpr std::chrono::seconds dropLogInterval{5};

  /// Counters of the write queue, read together.
  struct WriteQueueStatistics {
    std::uint64_t droppedAppAudioMessages = 0;  // dropped by the app-audio limit, since creation
    std::uint64_t bufferedBytes = 0;  // of messages waiting or being written, frame headers included
    std::uint64_t bufferedBytesHighWaterMark = 0;  // the most bufferedBytes has been
    bool operator==(const WriteQueueStatistics&) const = default;
  };

  /// The shared serial queue of every channel, "io.zentrel.ipc.queue".
  static const SerialQueue& queue();

  /// Connects to the socket at `path`, retrying every connectRetryInterval
  /// for as long as nobody listens there (no file, or a file without a
  /// listener); there is no time limit. Throws `Error(cancelled)` when the
  /// awaiting task is cancelled, or the `boost::system::system_error` of
  /// any other failure.
  static boost::asio::awaitable<std::shared_ptr<IPCChannel>> connect(SocketPath path);

  /// Listens at `path` (removing whatever file is there first; the socket
  /// file is made owner-only before it accepts anything) and returns once
  /// one peer has connected; the listener is then closed. Throws
  /// `Error(cancelled)` when the awaiting task is cancelled, or the
  /// `system_error` of a failed bind, listen or accept.
  static boost::asio::awaitable<std::shared_ptr<IPCChannel>> accept(SocketPath path);

  /// A channel over an already connected stream socket, which it takes
  /// over (tests, fuzzing).
  static std::shared_ptr<IPCChannel> adopt(int socketDescriptor);

  ~IPCChannel();
  IPCChannel(const IPCChannel&) = delete;
  IPCChannel& operator=(const IPCChannel&) = delete;

  /// Sends one message and completes when the socket has taken all of it.
  /// An empty payload sends none. Throws `PropertyListError` when the
  /// header cannot be encoded, `Error(messageTooLong)` when the message
  /// cannot be framed (nothing is sent in either case), `Error(cancelled)`
  /// once the channel is closed, or the socket's `system_error`. A send
  /// that has started writing is not interrupted by its task's
  /// cancellation: half a message would corrupt the stream.
  boost::asio::awaitable<void> send(const BroadcastIPCHeader& header, std::vector<std::uint8_t> payload = {});

  /// Queues one message for writing and returns without waiting for the
  /// socket; nobody learns when it has been written. Throws what `send`
  /// throws before anything is sent (`PropertyListError`,
  /// `Error(messageTooLong)`), and `Error(cancelled)` or the socket's
  /// `system_error` once writing has stopped (closed or failed). An audio
  /// message queued this way falls under the app-audio limit.
  void enqueue(const BroadcastIPCHeader& header, std::vector<std::uint8_t> payload = {});

  WriteQueueStatistics writeQueueStatistics() const;

  /// The next message, or none when the stream has ended: the peer closed
  /// it (a message cut off by the end is dropped), or `close()` was called.
  /// Throws `Error(corruptMessage)` for impossible framing, the header's
  /// `PropertyListError`, `Error(cancelled)` when the awaiting task is
  /// cancelled, or the socket's `system_error`. After a failure the
  /// channel is not reused. Never called by two tasks at once.
  boost::asio::awaitable<std::optional<Message>> receive();

  /// `receive()` until it yields none or fails; after either, `next()`
  /// yields none.
  class IncomingMessages {
   public:
    explicit IncomingMessages(std::shared_ptr<IPCChannel> channel) : channel_(std::move(channel)) {}
    boost::asio::awaitable<std::optional<Message>> next();

   private:
    std::shared_ptr<IPCChannel> channel_;
    bool finished_ = false;
  };
  IncomingMessages incomingMessages() { return IncomingMessages(shared_from_this()); }

  /// Closes the connection: pending and later receives end, pending and
  /// later sends fail. Safe to call more than once, from any thread.
  void close();

  /// True from connection until `close()`, the end of the peer's stream or
  /// a failed read or write.
  bool isReady() const;

  /// Bytes taken from the socket so far (frame headers included).
  std::uint64_t bytesReceived() const;

 private:
  struct Impl;
  explicit IPCChannel(std::unique_ptr<Impl> impl);
  static boost::asio::awaitable<std::shared_ptr<IPCChannel>> connectOnQueue(std::string path);
  static boost::asio::awaitable<std::shared_ptr<IPCChannel>> acceptOnQueue(std::string path);
  static boost::asio::awaitable<std::optional<Message>> receiveOnQueue(std::shared_ptr<IPCChannel> self);
  void writeNext();

  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel

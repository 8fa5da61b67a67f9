#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zentrel {

/// One message received on a WebSocket, handed on as it arrived.
struct WebSocketMessage {
  enum class Type { binary, text };
  Type type = Type::binary;
  std::string data;

  bool operator==(const WebSocketMessage&) const = default;
};

/// Limits of one connection's input.
struct WebSocketOptions {
  /// The largest message accepted; a larger one ends the connection with
  /// `network` naming this limit (the peer is misbehaving), and the peer is
  /// sent close code 1009.
  std::size_t maxMessageBytes = 4 * 1024 * 1024;
  /// How much `next` may have waiting (message sizes plus a small overhead
  /// each) before the connection stops reading and TCP pushes back.
  std::size_t bufferBytes = 1024 * 1024;
};

/// Where a connection hands its incoming messages instead of buffering them
/// for `next`. Both run on the connection's own strand, one at a time.
struct WebSocketSink {
  /// Called for each message in arrival order. The next read starts once it
  /// has completed, so a sink that waits holds the connection back.
  std::function<boost::asio::awaitable<void>(WebSocketMessage)> onMessage;
  /// Called once at the end: null after a clean close by the server,
  /// otherwise the failure (`network`), or `cancelled` after `close`.
  std::function<void(std::exception_ptr)> onEnd;
};

/// The client's WebSocket connection to the signaling endpoint, over plain
/// TCP ("ws") or TLS ("wss"). TLS verifies the server's certificate chain
/// against the system trust store and the authorities added through
/// `TrustedCertificates`, and the certificate's host name (or IP address)
/// against the URL's host; there is no way to turn verification off.
///
/// One read is outstanding at a time. Incoming messages go to the sink given
/// to `connect`, or into a bounded buffer read with `next`; either way the
/// connection stops reading while they are not taken, so input is never
/// buffered without bound. Safe to use from any thread; completions run on
/// the awaiting coroutine's executor, never inline from the call that
/// started them.
class WebSocket {
 public:
  /// Opens a connection and returns once the server has accepted the
  /// upgrade. Throws `ZentrelError`: `failedToParseUrl` when `url` is not a
  /// ws/wss URL with a host; `timedOut` when the connection is not open
  /// within `timeoutSeconds`; `cancelled` when the awaiting task is
  /// cancelled (the half-open connection is closed); `network` for every
  /// other failure, with its text (refused connection, certificate
  /// verification, an upgrade declined with its HTTP status).
  static boost::asio::awaitable<std::shared_ptr<WebSocket>> connect(std::string url, double timeoutSeconds,
                                                                    WebSocketOptions options = {},
                                                                    WebSocketSink sink = {});

  /// Closes the connection (see `close`).
  ~WebSocket();

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  /// The next incoming message, in arrival order. Returns none once the
  /// server has closed the connection cleanly (after every message that came
  /// before the close); throws the connection's failure (`network`), or
  /// `cancelled` after `close`. Meant for one reader at a time; with a sink
  /// there is nothing to read here and it returns none at once.
  boost::asio::awaitable<std::optional<WebSocketMessage>> next();

  /// Sends one binary message; completes once it has been written to the
  /// socket. Sends are written in call order. Throws `network` when the
  /// write fails and `cancelled` once the connection is closing.
  boost::asio::awaitable<void> send(std::string data);

  /// Starts the closing handshake with code 1000 (normal closure) and no
  /// reason; the socket is released once it is done (or after a time-out).
  /// `next` and later sends fail with `cancelled`. Returns at once; safe to
  /// call more than once.
  void close();

  /// Bytes waiting for `next` now, and the most there ever were.
  std::size_t bufferedBytes() const;
  std::size_t bufferedBytesHighWater() const;

  class Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrel

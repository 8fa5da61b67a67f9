#pragma once

#include <boost/asio/awaitable.hpp>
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

/// The client's WebSocket connection to the signaling endpoint, over plain
/// TCP ("ws") or TLS ("wss"). TLS verifies the server's certificate chain
/// against the system trust store and the authorities added through
/// `TrustedCertificates`, and the certificate's host name (or IP address)
/// against the URL's host; there is no way to turn verification off.
///
/// Incoming messages are read continuously into an unbounded buffer, so
/// none is lost while nobody is waiting for one. Safe to use from any
/// thread; completions run on the awaiting coroutine's executor, never
/// inline from the call that started them.
class WebSocket {
 public:
  /// Opens a connection and returns once the server has accepted the
  /// upgrade. Throws `ZentrelError`: `failedToParseUrl` when `url` is not a
  /// ws/wss URL with a host; `timedOut` when the connection is not open
  /// within `timeoutSeconds`; `cancelled` when the awaiting task is
  /// cancelled (the half-open connection is closed); `network` for every
  /// other failure, with its text (refused connection, certificate
  /// verification, an upgrade declined with its HTTP status).
  static boost::asio::awaitable<std::shared_ptr<WebSocket>> connect(std::string url, double timeoutSeconds);

  /// Closes the connection (see `close`).
  ~WebSocket();

  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  /// The next incoming message, in arrival order. Returns none once the
  /// server has closed the connection cleanly (after every message that came
  /// before the close); throws the connection's failure (`network`), or
  /// `cancelled` after `close`. Meant for one reader at a time.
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

  class Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrel

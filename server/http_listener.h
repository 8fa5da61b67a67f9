#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/server_limits.h"
#include "server/signal_handler.h"

namespace zentrel::server {

/// The server's HTTP front end: accepts TCP (or TLS) connections, serves
/// GET .../rtc/validate, and upgrades .../rtc to the signal WebSocket, handing
/// everything to a `SignalHandler`. Runs on one single-threaded executor;
/// every call must be made there.
class HttpListener {
 public:
  /// A certificate chain and its private key, both PEM.
  struct TlsIdentity {
    std::string certificateChainPem;
    std::string privateKeyPem;
  };

  /// Throws `std::runtime_error` when the TLS identity cannot be loaded.
  HttpListener(boost::asio::any_io_executor executor, SignalHandler& handler, std::optional<TlsIdentity> tls,
               ConnectionLimits limits = {});
  ~HttpListener();

  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  /// Binds `address`:`port` (port 0 picks a free one), starts accepting and
  /// returns the bound port. Throws `std::runtime_error` when it cannot bind.
  std::uint16_t listen(const std::string& address, std::uint16_t port);

  /// Stops accepting and closes every connection: open WebSockets with the
  /// closing handshake (after what is queued for them), others at once.
  void shutdown();

  /// What the connections have met of their limits so far.
  ConnectionStats stats() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrel::server

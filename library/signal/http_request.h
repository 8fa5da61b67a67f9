#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace zentrel {

/// A plain HTTP GET for small text answers (the connection validation).
///
/// Implemented in web_socket.cpp, next to the WebSocket, so that Beast and
/// TLS are compiled in a single source file of the library.
class HttpRequest {
 public:
  /// GETs `url` ("http" or "https"; TLS verified like `WebSocket`), asking
  /// every cache to revalidate, and returns the body (at most 1 MiB) whatever
  /// the status. Throws `ZentrelError`: `failedToParseUrl`, `timedOut` after
  /// `timeoutSeconds`, `cancelled`, or `network` with the failure's text.
  static boost::asio::awaitable<std::string> getString(std::string url, double timeoutSeconds);
};

}  // namespace zentrel

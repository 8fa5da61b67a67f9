#pragma once

#include <zentrel/logging.h>

#include <memory>

#include "server/server.h"

namespace zentrel::bench {

/// The local server in this process on a loopback port, with library log
/// lines from warnings up on standard error so they stay apart from the
/// figures on standard output.
inline std::unique_ptr<server::Server> startBenchServer() {
  logging::bootstrap(std::make_shared<StreamLogHandler>(StreamLogHandler::Stream::standardError, LogLevel::warning));
  server::ServerOptions options;
  options.apiKey = "bench";
  options.apiSecret = "bench-secret-bench-secret-bench-secret";
  options.departureTimeout = 0;
  return server::Server::start(options);
}

}  // namespace zentrel::bench

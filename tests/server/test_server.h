#pragma once

#include <memory>
#include <string>

#include "server/server.h"
#include "test_certificates.h"

namespace zentrel::test {

/// How a test server is reached.
enum class Transport { plain, secure };
std::string toString(Transport transport);

/// The authority that issues every secure test server's certificate. Made
/// once per process, and added to the client's trusted authorities then.
const TestIdentity& testAuthority();

/// Options for a test server: loopback, a free port, a fresh key and
/// secret, participants leave at once when their connection drops.
server::ServerOptions testServerOptions();

/// Starts a server; a secure one presents a certificate for 127.0.0.1 and
/// "localhost" issued by `testAuthority()`.
std::unique_ptr<server::Server> startTestServer(Transport transport,
                                                server::ServerOptions options = testServerOptions());

}  // namespace zentrel::test

/*
 * Starts servers for the tests with fresh random credentials. Secure ones share a certificate from
 * a single authority, which is registered as trusted in the same step that creates it, before it
 * signs anything.
 */
#include "test_server.h"

#include <openssl/rand.h>
#include <zentrel/trusted_certificates.h>

#include <mutex>

namespace zentrel::test {
namespace {

std::string randomText(std::size_t bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned char b = 0;
    RAND_bytes(&b, 1);
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", so randomText(4) is 8
    // characters long.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

std::string toString(Transport transport) { return transport == Transport::plain ? "ws" : "wss"; }

const TestIdentity& testAuthority() {
  static const TestIdentity authority = [] {
    TestIdentity made = TestCertificates::makeAuthority("Zentrel Test Authority");
    TrustedCertificates::addAuthorityPem(made.certificatePem);
    return made;
  }();
  return authority;
}

server::ServerOptions testServerOptions() {
  server::ServerOptions options;
  options.apiKey = "test-" + randomText(4);
  options.apiSecret = randomText(32);
  options.departureTimeout = 0;
  return options;
}

std::unique_ptr<server::Server> startTestServer(Transport transport, server::ServerOptions options) {
  // A certificate chain supplied by the caller is kept. Otherwise one identity is made on first
  // use and shared by later secure servers.
  if (transport == Transport::secure && !options.tlsCertificateChainPem) {
    static const TestIdentity identity =
        TestCertificates::makeServerCertificate(testAuthority(), {"localhost"}, {"127.0.0.1"});
    options.tlsCertificateChainPem = identity.certificatePem;
    options.tlsPrivateKeyPem = identity.privateKeyPem;
  }
  return server::Server::start(std::move(options));
}

}  // namespace zentrel::test

/*
 * Runs the WebSocket client against an in-process server, or against a listener that stays silent.
 * Most tests start a server, build a URL holding a minted token and drive the client coroutine to
 * its end with runBlocking. They cover message exchange, refused upgrades, TLS verification,
 * cancellation, time-outs and both ways a connection can end. The two endings differ for a reader:
 * a close by the server yields an empty optional, a local close throws cancelled.
 */
#include "signal/web_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "common/test_support.h"
#include "protocol/signal_codec.h"
#include "signal/http_request.h"
#include "support/task.h"
#include "test_server.h"

namespace zentrel {
namespace {

using test::runBlocking;
using test::Transport;

std::string rtcUrl(const server::Server& server, const std::string& token, const std::string& host = "127.0.0.1") {
  std::string url = server.url();
  url.replace(url.find("127.0.0.1"), 9, host);
  return url + "/rtc?access_token=" + token;
}

proto::SignalResponse decode(const WebSocketMessage& message) {
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that yields
  // a value.
  EXPECT_EQ(message.type, WebSocketMessage::Type::binary);
  return SignalCodec::decodeSignalResponse(message.data);
}

// Runs `body` and returns the ZentrelError it throws.
ZentrelError failureOf(boost::asio::awaitable<void> body) {
  try {
    // Only ZentrelError is caught here; another exception type leaves this helper and fails the
    // test by itself.
    runBlocking(std::move(body));
  } catch (const ZentrelError& e) {
    return e;
  }
  // The unknown type returned after this failure also breaks the caller's type check, so a missing
  // error cannot pass unnoticed.
  ADD_FAILURE() << "did not fail";
  return ZentrelError(ZentrelErrorType::unknown);
}

// The URL is taken by value because an Asio awaitable starts suspended: the coroutine frame must
// own the string when it finally runs.
boost::asio::awaitable<void> connectOnly(std::string url) {
  auto socket = co_await WebSocket::connect(url, 10);
  (void)socket;
}

class WebSocketTest : public ::testing::TestWithParam<Transport> {};

// The generator supplies the suffix of each test name, which GoogleTest requires to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transports, WebSocketTest, ::testing::Values(Transport::plain, Transport::secure),
                         [](const auto& info) { return test::toString(info.param); });

TEST_P(WebSocketTest, ExchangesMessagesAndEndsCleanlyWhenTheServerCloses) {
  auto server = test::startTestServer(GetParam());
  const std::string url = rtcUrl(*server, server->mintToken("alice", "room"));
  // Captures nothing and takes its inputs as parameters: parameters are copied into the coroutine
  // frame, whereas captures would stay in the lambda object. The raw server pointer stays valid
  // because runBlocking returns before the owner goes out of scope.
  auto body = [](std::string url, server::Server* server) -> boost::asio::awaitable<void> {
    auto socket = co_await WebSocket::connect(url, 10);
    // The server speaks first; nothing is lost while nobody reads.
    std::optional<WebSocketMessage> join = co_await socket->next();
    // ASSERT macros contain a plain return, which a coroutine may not use. The && guards the
    // dereference instead when no message arrived.
    EXPECT_TRUE(join && decode(*join).has_join());

    proto::SignalRequest ping;
    ping.set_ping(42);
    co_await socket->send(SignalCodec::encode(ping));
    std::optional<WebSocketMessage> pong = co_await socket->next();
    EXPECT_TRUE(pong && decode(*pong).pong() == 42);

    // Shutting down: a leave, then the closing handshake.
    server->stop();
    std::optional<WebSocketMessage> leave = co_await socket->next();
    EXPECT_TRUE(leave && decode(*leave).leave().reason() == proto::SERVER_SHUTDOWN);
    // After the leave message, the server's close shows up as an empty optional and not as an
    // exception.
    std::optional<WebSocketMessage> end = co_await socket->next();
    EXPECT_FALSE(end.has_value());
  };
  runBlocking(body(url, server.get()));
}

TEST_P(WebSocketTest, DeclinedUpgradeFailsWithItsStatus) {
  auto server = test::startTestServer(GetParam());
  ZentrelError error = failureOf(connectOnly(rtcUrl(*server, "not-a-token")));
  EXPECT_EQ(error.type(), ZentrelErrorType::network);
  // The HTTP status must survive into the message, as the error type alone says only that the
  // network failed.
  EXPECT_EQ(error.message(), "The server declined the WebSocket upgrade (HTTP 401)");
}

TEST_P(WebSocketTest, ValidationRequestReturnsTheServerText) {
  auto server = test::startTestServer(GetParam());
  std::string base = server->url();
  base.replace(0, base.find(':'), GetParam() == Transport::secure ? "https" : "http");
  const std::string good =
      runBlocking(HttpRequest::getString(base + "/rtc/validate?access_token=" + server->mintToken("a", "r"), 5));
  EXPECT_EQ(good, "success");
  // A rejected token still returns the response body as a string; getString does not throw for it.
  const std::string bad = runBlocking(HttpRequest::getString(base + "/rtc/validate?access_token=x.y.z", 5));
  EXPECT_EQ(bad, "invalid token: malformed");
}

TEST(WebSocketTlsTest, VerifiesTheCertificateChainAndName) {
  test::testAuthority();  // trusted by the client from here on
  const test::TestIdentity stranger = test::TestCertificates::makeAuthority("Unknown Authority");

  struct Case {
    const char* name;
    test::TestIdentity identity;
    std::string host;
    std::optional<std::string> failure;  // text the error carries, none when it connects
  };
  const Case cases[] = {
      {"trusted, IP address", test::TestCertificates::makeServerCertificate(test::testAuthority(), {}, {"127.0.0.1"}),
       "127.0.0.1", std::nullopt},
      {"trusted, host name", test::TestCertificates::makeServerCertificate(test::testAuthority(), {"localhost"}, {}),
       "localhost", std::nullopt},
      {"untrusted authority", test::TestCertificates::makeServerCertificate(stranger, {"localhost"}, {"127.0.0.1"}),
       "127.0.0.1", "certificate verify failed"},
      {"another host name", test::TestCertificates::makeServerCertificate(test::testAuthority(), {"other.example"}, {}),
       "localhost", "certificate verify failed"},
      {"another address",
       test::TestCertificates::makeServerCertificate(test::testAuthority(), {"localhost"}, {"127.0.0.2"}), "127.0.0.1",
       "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is part of the start options, so each case needs a server of its own.
    server::ServerOptions options = test::testServerOptions();
    options.tlsCertificateChainPem = c.identity.certificatePem;
    options.tlsPrivateKeyPem = c.identity.privateKeyPem;
    auto server = test::startTestServer(Transport::secure, options);
    const std::string url = rtcUrl(*server, server->mintToken("a", "r"), c.host);
    if (!c.failure) {
      EXPECT_NO_THROW(runBlocking(connectOnly(url)));
      continue;
    }
    ZentrelError error = failureOf(connectOnly(url));
    EXPECT_EQ(error.type(), ZentrelErrorType::network);
    // A missing message becomes an empty string, in which the expected text cannot be found, so
    // the check fails instead of throwing.
    EXPECT_NE(error.message().value_or("").find(*c.failure), std::string::npos) << error.what();
  }
}

TEST(WebSocketOpenTest, CancellingTheOpenFailsWithCancelled) {
  // A listener that never answers the upgrade: the open hangs until cancelled.
  boost::asio::io_context context;
  // Port 0 lets the system pick a free port, read back through local_endpoint. The kernel
  // completes TCP connections for a listening socket even without an accept, so the client gets as
  // far as sending its upgrade request.
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/rtc";

  Task<std::shared_ptr<WebSocket>> open = spawnTask(WebSocket::connect(url, 30));
  // The limit of 30 is far off, so an error arriving now must stem from the cancellation and not
  // from the time-out.
  open.cancel();
  // Drops the socket the task would return, giving failureOf the void awaitable it takes.
  auto body = [](Task<std::shared_ptr<WebSocket>> task) -> boost::asio::awaitable<void> { co_await task.value(); };
  ZentrelError error = failureOf(body(open));
  EXPECT_EQ(error.type(), ZentrelErrorType::cancelled);
}

TEST(WebSocketOpenTest, OpenTimesOut) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/rtc";
  // Uses its own short limit because connectOnly always passes 10, which would slow the test down.
  auto openBriefly = [](std::string url) -> boost::asio::awaitable<void> {
    auto socket = co_await WebSocket::connect(url, 0.3);
    (void)socket;
  };
  ZentrelError error = failureOf(openBriefly(url));
  EXPECT_EQ(error.type(), ZentrelErrorType::timedOut);
}

TEST(WebSocketCloseTest, CloseEndsReadingAndSending) {
  auto server = test::startTestServer(Transport::plain);
  const std::string url = rtcUrl(*server, server->mintToken("alice", "room"));
  auto body = [](std::string url) -> boost::asio::awaitable<void> {
    auto socket = co_await WebSocket::connect(url, 10);
    std::optional<WebSocketMessage> join = co_await socket->next();
    EXPECT_TRUE(join.has_value());
    socket->close();
    // The flag starts false and is set only for a cancelled error, so both a normal return and a
    // different ZentrelError fail the check.
    bool readFailed = false;
    try {
      co_await socket->next();
    } catch (const ZentrelError& e) {
      readFailed = e.type() == ZentrelErrorType::cancelled;
    }
    EXPECT_TRUE(readFailed);
    bool sendFailed = false;
    try {
      co_await socket->send("x");
    } catch (const ZentrelError& e) {
      sendFailed = e.type() == ZentrelErrorType::cancelled;
    }
    EXPECT_TRUE(sendFailed);
  };
  runBlocking(body(url));
  // The close handshake reaches the server, which lets the participant go.
  EXPECT_TRUE(test::eventually([&] { return server->identities("room").empty(); }));
}

}  // namespace
}  // namespace zentrel

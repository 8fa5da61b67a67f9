#include "server/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_support.h"
#include "protocol/signal_codec.h"
#include "recording_signal_delegate.h"
#include "signal/signal_client.h"
#include "signal/web_socket.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::runBlocking;
using test::Transport;

struct Participant {
  std::shared_ptr<SignalClient> client = SignalClient::create();
  std::shared_ptr<test::RecordingSignalDelegate> delegate = std::make_shared<test::RecordingSignalDelegate>();
  Participant() { client->setDelegate(delegate); }
  ~Participant() { client->cleanUp(); }

  proto::JoinResponse join(const server::Server& server, const std::string& identity) {
    auto response = runBlocking(client->connect(server.url(), server.mintToken(identity, "room")));
    runBlocking(client->resumeQueues());
    return std::get<proto::JoinResponse>(response);
  }
  bool connected() const { return client->connectionState() == ConnectionState::connected; }
};

// A participant on a bare WebSocket that reads only when asked: once its
// socket's buffer is full, it reads nothing more.
class RawParticipant {
 public:
  RawParticipant(const server::Server& server, const std::string& identity, server::RoomGrant grant = {}) {
    const std::string token = server.mintToken(identity, "room", std::chrono::hours(1), grant);
    socket_ = runBlocking(WebSocket::connect(server.url() + "/rtc?protocol=12&access_token=" + token, 10.0));
    auto message = runBlocking(socket_->next(), 10s);
    if (!message || !SignalCodec::decodeSignalResponse(message->data).has_join()) {
      throw std::runtime_error("no join response");
    }
  }
  ~RawParticipant() { socket_->close(); }
  // False once the server has dropped the connection.
  bool send(const proto::SignalRequest& request) {
    try {
      runBlocking(socket_->send(SignalCodec::encode(request)));
      return true;
    } catch (const ZentrelError&) {
      return false;
    }
  }

 private:
  std::shared_ptr<WebSocket> socket_;
};

// A client that joins, stops reading and keeps sending is dropped, whether
// its send queue fills first or a write stalls first; the server holds no
// more for it than its limit, and nobody else is affected. The client is
// hidden, so that what it sends comes back to it alone: its metadata
// updates (about 200 KB each) fill its queue fast, then pings alone keep
// coming while a write stalls.
TEST(ServerLimitsTest, AClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
  struct Case {
    const char* name;
    std::size_t sendQueueBytes;
    std::chrono::milliseconds writeTimeout;
    // Metadata updates stop once this much is queued; pings go on.
    std::size_t updatesUntilQueued;
    const char* reason;  // in the server's log line
  };
  const Case cases[] = {
      {"queue full", 1024 * 1024, 60s, SIZE_MAX, "its send queue would hold more than 1048576 bytes"},
      {"write stalled", 256 * 1024 * 1024, 1s, 2 * 1024 * 1024, "a write did not complete in 1000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::ServerOptions options = test::testServerOptions();
    options.limits.sendQueueBytes = c.sendQueueBytes;
    options.limits.writeTimeout = c.writeTimeout;
    auto server = test::startTestServer(Transport::plain, options);
    test::LogCapture log;
    Participant bob;
    bob.join(*server, "bob");
    server::RoomGrant hidden;
    hidden.hidden = true;
    RawParticipant mallory(*server, "mallory", hidden);

    proto::SignalRequest ping;
    ping.set_ping(1);
    bool open = true;
    int updates = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (open && server->connectionStats().slowConnectionsClosed == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never dropped";
      // At most 200 MB, far more than the socket buffers take.
      if (updates < 1000 && server->connectionStats().sendQueueHighWaterBytes < c.updatesUntilQueued) {
        proto::SignalRequest update;
        update.mutable_update_metadata()->set_metadata(std::to_string(updates++) + std::string(200'000, 'm'));
        open = mallory.send(update);
      }
      if (open) open = mallory.send(ping);
    }
    ASSERT_TRUE(eventually([&] { return server->connectionStats().slowConnectionsClosed == 1; }));
    EXPECT_LE(server->connectionStats().sendQueueHighWaterBytes, c.sendQueueBytes);
    EXPECT_TRUE(log.contains(c.reason));

    // The others go on: they stay connected, hear each other, and a
    // newcomer joins and sees them.
    EXPECT_TRUE(eventually([&] { return server->identities("room") == std::vector<std::string>{"bob"}; }));
    Participant carol;
    const auto join = carol.join(*server, "carol");
    ASSERT_EQ(join.other_participants_size(), 1);
    EXPECT_EQ(join.other_participants(0).identity(), "bob");
    runBlocking(bob.client->sendUpdateParticipant(std::nullopt, "still here", std::nullopt));
    EXPECT_TRUE(eventually([&] {
      const auto seen = carol.delegate->updatesOf("bob");
      return !seen.empty() && seen.back().metadata() == "still here";
    }));
    EXPECT_TRUE(bob.connected());
    EXPECT_TRUE(bob.delegate->leaves().empty());
    EXPECT_EQ(server->connectionStats().slowConnectionsClosed, 1u);
  }
}

}  // namespace
}  // namespace zentrel

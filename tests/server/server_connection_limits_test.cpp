#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zentrel/room.h>
#include <zentrel/room_delegate.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "protocol/signal_codec.h"
#include "recording_signal_delegate.h"
#include "server/access_token.h"
#include "server/message_bounds.h"
#include "signal/http_request.h"
#include "signal/signal_client.h"
#include "signal/web_socket.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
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
// updates (60 KB each, within the metadata limit) fill its queue fast, then pings alone keep
// coming while a write stalls.
TEST(ServerConnectionLimitsTest, AClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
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
      // At most 120 MB, far more than the socket buffers take.
      if (updates < 2000 && server->connectionStats().sendQueueHighWaterBytes < c.updatesUntilQueued) {
        proto::SignalRequest update;
        update.mutable_update_metadata()->set_metadata(std::to_string(updates++) + std::string(60'000, 'm'));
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

// A metadata update over the server's message limit is dropped as it
// arrives and answered with the limit; nobody is disconnected, the sender
// included, and nothing of it reaches anyone.
TEST(ServerConnectionLimitsTest, AMetadataUpdateOverTheMessageLimitIsRefusedAndNobodyIsDisconnected) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  alice.join(*server, "alice");
  Participant bob;
  bob.join(*server, "bob");

  ZentrelError refusal(ZentrelErrorType::unknown);
  try {
    runBlocking(alice.client->sendUpdateParticipant(std::nullopt, std::string(5'000'000, 'x'), std::nullopt));
    ADD_FAILURE() << "not refused";
  } catch (const ZentrelError& e) {
    refusal = e;
  }
  EXPECT_EQ(refusal.type(), ZentrelErrorType::invalidState);
  EXPECT_THAT(refusal.message().value_or(""), HasSubstr("LIMIT_EXCEEDED"));
  EXPECT_THAT(refusal.message().value_or(""), HasSubstr("1048576"));
  EXPECT_EQ(server->connectionStats().oversizedRequests, 1u);

  // Alice's next update is the first that bob hears of her.
  runBlocking(alice.client->sendUpdateParticipant(std::nullopt, "small", std::nullopt));
  ASSERT_TRUE(eventually([&] { return bob.delegate->updatesOf("alice").size() == 1; }));
  EXPECT_EQ(bob.delegate->updatesOf("alice")[0].metadata(), "small");
  EXPECT_TRUE(alice.connected());
  EXPECT_TRUE(bob.connected());
  EXPECT_TRUE(alice.delegate->leaves().empty());
  EXPECT_TRUE(bob.delegate->leaves().empty());
  Participant carol;
  const auto join = carol.join(*server, "carol");
  ASSERT_EQ(join.other_participants_size(), 2);
  EXPECT_EQ(join.other_participants(0).metadata(), "small");
}

// The request id of an update too large to keep is found in its bytes
// however they are cut; other requests, and garbage, have none.
TEST(ServerConnectionLimitsTest, RequestIdScannerFindsTheIdOfAMetadataUpdateInAnyPieces) {
  proto::SignalRequest update;
  update.mutable_update_metadata()->set_metadata(std::string(300'000, 'x'));
  update.mutable_update_metadata()->set_name("Mallory");
  (*update.mutable_update_metadata()->mutable_attributes())["a"] = std::string(1000, 'y');
  update.mutable_update_metadata()->set_request_id(300'001);
  proto::SignalRequest offer;
  offer.mutable_offer()->set_sdp(std::string(200'000, 's'));
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t id;
  };
  const Case cases[] = {
      {"metadata update", SignalCodec::encode(update), 300'001},
      {"offer", SignalCodec::encode(offer), 0},
      {"garbage", std::string(100'000, '\xff'), 0},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      server::RequestIdScanner scanner;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        scanner.feed(std::string_view(c.bytes).substr(at, piece));
      }
      EXPECT_EQ(scanner.requestId(), c.id);
    }
  }
}

// A join response over the message limit comes as a join response listing
// the others that fit, then participant updates with the rest: the newcomer
// learns of everyone, and no message is over the limit.
TEST(ServerConnectionLimitsTest, AJoinResponseOverTheMessageLimitArrivesInPieces) {
  server::ServerOptions options = test::testServerOptions();
  options.limits.maxMessageBytes = 24 * 1024;
  auto server = test::startTestServer(Transport::plain, options);
  std::vector<std::unique_ptr<Participant>> members;
  for (int i = 0; i < 5; ++i) {
    const std::string identity = "p" + std::to_string(i);
    members.push_back(std::make_unique<Participant>());
    members.back()->join(*server, identity);
    runBlocking(members.back()->client->sendUpdateParticipant(std::nullopt, identity + std::string(8000, 'm'),
                                                              std::nullopt));
  }
  ASSERT_TRUE(eventually([&] {
    const auto seen = members[0]->delegate->updatesOf("p4");
    return !seen.empty() && !seen.back().metadata().empty();
  }));

  Participant late;
  const auto join = late.join(*server, "late");
  EXPECT_GT(join.other_participants_size(), 0);
  EXPECT_LT(join.other_participants_size(), 5);
  std::map<std::string, std::string> seen;
  for (const auto& other : join.other_participants()) seen[other.identity()] = other.metadata();
  ASSERT_TRUE(eventually([&] {
    for (const auto& info : late.delegate->updates()) seen[info.identity()] = info.metadata();
    return seen.size() == 5;
  }));
  for (int i = 0; i < 5; ++i) {
    const std::string identity = "p" + std::to_string(i);
    EXPECT_EQ(seen[identity], identity + std::string(8000, 'm'));
  }
  EXPECT_GE(server->connectionStats().splitResponses, 1u);
  EXPECT_EQ(server->connectionStats().unsentResponses, 0u);
}

// The upgrade and the validation both get an HTTP answer with `status`
// whose text holds `reason`.
void expectHttpAnswer(const server::Server& server, const std::string& token, int status, const std::string& reason) {
  try {
    runBlocking(WebSocket::connect(server.url() + "/rtc?access_token=" + token, 10.0));
    ADD_FAILURE() << "accepted";
  } catch (const ZentrelError& e) {
    EXPECT_THAT(e.message().value_or(""), HasSubstr("(HTTP " + std::to_string(status) + ")"));
  }
  const std::string url = server.url();
  const std::string http = (url.starts_with("wss:") ? "https" : "http") + url.substr(url.find(':'));
  const std::string body = runBlocking(HttpRequest::getString(http + "/rtc/validate?access_token=" + token, 10.0));
  EXPECT_THAT(body, HasSubstr(reason));
}

// Tokens are read up to the header limit: refused for what they are (401
// with the token's fault) or let in. Past the limit the answer is 431 with
// the reason, an HTTP answer and never a reset, also over TLS, and a
// client's connect reports that reason.
TEST(ServerConnectionLimitsTest, TokensAreReadUpToTheHeaderLimitAndRefusedWithAReasonPastIt) {
  const server::ServerOptions options = test::testServerOptions();
  auto server = test::startTestServer(Transport::plain, options);
  server::AccessTokenClaims claims;
  claims.apiKey = options.apiKey;
  claims.identity = "alice";
  claims.grant.room = "room";
  claims.metadata = std::string(9000, 'm');
  claims.notBefore = server::AccessToken::nowSeconds();
  claims.expiresAt = claims.notBefore + 3600;
  const std::string bigValidToken = server::AccessToken::mint(claims, options.apiSecret);
  ASSERT_GT(bigValidToken.size(), 12u * 1024);

  struct Case {
    const char* name;
    std::string token;
    int status;  // 0: joins
    const char* reason;
  };
  // Still being sent when the server has read its limit: the rest must be
  // read off, or the close resets the connection under the client's write.
  const std::string tooLarge(600 * 1024, 'x');
  const char* tooLargeReason = "over the server's limit of 32768 bytes";
  const Case cases[] = {
      {"12 KiB, valid", bigValidToken, 0, ""},
      {"12 KiB, malformed", std::string(12 * 1024, 'x'), 401, "invalid token: malformed"},
      {"20 KiB", std::string(20 * 1024, 'x'), 401, "invalid token: too long"},
      {"40 KiB", std::string(40 * 1024, 'x'), 431, tooLargeReason},
      {"600 KiB", tooLarge, 431, tooLargeReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = SignalClient::create();
    std::optional<ZentrelError> failure;
    try {
      runBlocking(client->connect(server->url(), c.token));
    } catch (const ZentrelError& e) {
      failure = e;
    }
    client->cleanUp();
    if (c.status == 0) {
      EXPECT_FALSE(failure) << failure->what();
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->message().value_or(""), HasSubstr(c.reason));
    expectHttpAnswer(*server, c.token, c.status, c.reason);
  }
  // TLS closes differently; each TLS client is slow to set up, so one case.
  auto secure = test::startTestServer(Transport::secure);
  expectHttpAnswer(*secure, tooLarge, 431, tooLargeReason);
}

class RecordingRoomDelegate : public RoomDelegate {
 public:
  void roomDidDisconnectWithError(Room&, std::optional<ZentrelError> error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
  }
  std::vector<std::optional<ZentrelError>> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<ZentrelError>> errors_;
};

// A server that sends a message over what the client reads (one whose
// limit was raised past it) ends that room's session, and the room says
// why: the error names the client's limit.
TEST(ServerConnectionLimitsTest, ARoomEndedByAnOversizedMessageReportsTheLimit) {
  server::ServerOptions options = test::testServerOptions();
  options.limits.maxMessageBytes = 8 * 1024 * 1024;
  options.limits.sendQueueBytes = 16 * 1024 * 1024;
  auto server = test::startTestServer(Transport::plain, options);
  auto delegate = std::make_shared<RecordingRoomDelegate>();
  auto room = Room::create(delegate);
  room->connect(server->url(), server->mintToken("alice", "lobby"));
  ASSERT_EQ(room->connectionState(), ConnectionState::connected);

  proto::SignalResponse update;
  auto* info = update.mutable_update()->add_participants();
  info->set_sid("PA_big");
  info->set_identity("big");
  info->set_metadata(std::string(5'000'000, 'x'));
  server->flood("lobby", "alice", update, 1);
  ASSERT_TRUE(eventually([&] { return room->connectionState() == ConnectionState::disconnected; }, 20s));
  const std::string limit = std::to_string(SignalClient::kMaxMessageBytes);
  ASSERT_TRUE(room->disconnectError());
  EXPECT_THAT(room->disconnectError()->message().value_or(""), HasSubstr(limit));
  ASSERT_TRUE(eventually([&] { return !delegate->errors().empty(); }));
  ASSERT_TRUE(delegate->errors()[0]);
  EXPECT_THAT(delegate->errors()[0]->message().value_or(""), HasSubstr(limit));
}

}  // namespace
}  // namespace zentrel

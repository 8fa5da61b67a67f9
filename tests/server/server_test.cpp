#include "server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/test_support.h"
#include "raw_participant.h"
#include "recording_signal_delegate.h"
#include "protocol/signal_codec.h"
#include "signal/signal_client.h"
#include "signal/web_socket.h"
#include "support/task.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RawParticipant;
using test::runBlocking;
using test::Transport;

struct Participant {
  std::shared_ptr<SignalClient> client = SignalClient::create();
  std::shared_ptr<test::RecordingSignalDelegate> delegate = std::make_shared<test::RecordingSignalDelegate>();
  Participant() { client->setDelegate(delegate); }
  ~Participant() {
    if (client) client->cleanUp();
  }

  proto::JoinResponse join(const server::Server& server, const std::string& identity,
                           server::RoomGrant grant = {}) {
    auto response =
        runBlocking(client->connect(server.url(), server.mintToken(identity, "room", std::chrono::hours(1), grant)));
    runBlocking(client->resumeQueues());
    return std::get<proto::JoinResponse>(response);
  }
};

TEST(ServerTest, ShutdownTellsParticipantsAndClosesTheirConnections) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  alice.join(*server, "alice");
  server->stop();
  ASSERT_TRUE(eventually([&] { return alice.delegate->leaves().size() == 1; }));
  EXPECT_FALSE(alice.delegate->leaves()[0].canReconnect);
  EXPECT_EQ(alice.delegate->leaves()[0].reason, proto::SERVER_SHUTDOWN);
  // Nothing of the ended session keeps the client alive once its owner
  // lets go (a program that reconnects for days would leak one each time).
  std::weak_ptr<SignalClient> released = alice.client;
  alice.client->cleanUp();
  alice.client.reset();
  EXPECT_TRUE(eventually([&] { return released.expired(); }));
  // A stopped server takes no new connections.
  Participant bob;
  EXPECT_THROW(runBlocking(bob.client->connect(server->url(), "token", std::nullopt, ReconnectMode::full)),
               ZentrelError);
}

// Holds its first leave for a while, so that later notifications queue
// behind it.
class SlowLeaveDelegate : public test::RecordingSignalDelegate {
 public:
  std::atomic<bool> inLeave{false};
  boost::asio::awaitable<void> signalClientDidReceiveLeaveReason(SignalClient& client, bool canReconnect,
                                                                 proto::DisconnectReason reason) override {
    inLeave = true;
    co_await sleepFor(1500ms);
    co_await test::RecordingSignalDelegate::signalClientDidReceiveLeaveReason(client, canReconnect, reason);
  }
};

// The test ends (and with it the process: each test runs in its own) right
// after a session that the server ended, while a delegate call is still
// running and another notification waits behind it. The work in flight must
// finish and release everything: the leak checker runs at exit.
TEST(ServerTest, EndingTheProcessWithNotificationsInFlightLeavesNothingBehind) {
  auto server = test::startTestServer(Transport::plain);
  auto client = SignalClient::create();
  auto delegate = std::make_shared<SlowLeaveDelegate>();
  client->setDelegate(delegate);
  runBlocking(client->connect(server->url(), server->mintToken("alice", "room")));
  runBlocking(client->resumeQueues());
  server->stop();
  ASSERT_TRUE(eventually([&] { return delegate->inLeave.load(); }));
  client->cleanUp();  // its state change waits behind the leave
  // Barrier: a task on the client's queue, started after the state change's.
  proto::SignalResponse pong;
  pong.set_pong(1);
  runBlocking(client->onWebSocketMessage({WebSocketMessage::Type::binary, SignalCodec::encode(pong)}).wait());
}

TEST(ServerTest, AJoinUnderTheSameIdentityReplacesTheEarlierSession) {
  auto server = test::startTestServer(Transport::plain);
  Participant first;
  const auto firstJoin = first.join(*server, "alice");
  Participant second;
  const auto secondJoin = second.join(*server, "alice");
  ASSERT_TRUE(eventually([&] { return first.delegate->leaves().size() == 1; }));
  EXPECT_EQ(first.delegate->leaves()[0].reason, proto::DUPLICATE_IDENTITY);
  EXPECT_NE(firstJoin.participant().sid(), secondJoin.participant().sid());
  EXPECT_EQ(secondJoin.other_participants_size(), 0);
  EXPECT_EQ(server->identities("room"), std::vector<std::string>{"alice"});
}

TEST(ServerTest, QuickReconnectResumesTheSession) {
  server::ServerOptions options = test::testServerOptions();
  options.departureTimeout = 30;
  auto server = test::startTestServer(Transport::plain, options);
  Participant bob;
  bob.join(*server, "bob");
  Participant alice;
  const auto join = alice.join(*server, "alice");

  const std::string token = server->mintToken("alice", "room");
  const auto resumed = runBlocking(
      alice.client->connect(server->url(), token, std::nullopt, ReconnectMode::quick, join.participant().sid()));
  EXPECT_EQ(resumed.index(), 1u);  // a reconnect response
  EXPECT_EQ(alice.client->connectionState(), ConnectionState::connected);
  EXPECT_EQ(server->identities("room"), (std::vector<std::string>{"bob", "alice"}));
  // Bob saw alice join once and never leave.
  ASSERT_TRUE(eventually([&] { return bob.delegate->updates().size() == 1; }));
  EXPECT_EQ(bob.delegate->updates()[0].state(), proto::ParticipantInfo::JOINED);

  // Nothing to resume for an unknown sid: the client is told to join anew.
  Participant carol;
  carol.join(*server, "carol");
  Task<SignalConnectResponse> attempt = spawnTask(carol.client->connect(
      server->url(), server->mintToken("carol", "room"), std::nullopt, ReconnectMode::quick, std::string("PA_none")));
  ASSERT_TRUE(eventually([&] { return carol.delegate->leaves().size() == 1; }));
  EXPECT_TRUE(carol.delegate->leaves()[0].canReconnect);
  EXPECT_EQ(carol.delegate->leaves()[0].reason, proto::STATE_MISMATCH);
  attempt.cancel();
}

TEST(ServerTest, ADroppedParticipantLeavesAfterTheDepartureTimeout) {
  server::ServerOptions options = test::testServerOptions();
  options.departureTimeout = 0.3;
  auto server = test::startTestServer(Transport::plain, options);
  Participant alice;
  alice.join(*server, "alice");
  Participant bob;
  bob.join(*server, "bob");
  bob.client->cleanUp();  // the connection drops without a leave
  ASSERT_TRUE(eventually([&] { return alice.delegate->updates().size() == 2; }));
  const auto gone = alice.delegate->updates()[1];
  EXPECT_EQ(gone.identity(), "bob");
  EXPECT_EQ(gone.state(), proto::ParticipantInfo::DISCONNECTED);
  EXPECT_EQ(gone.disconnect_reason(), proto::SIGNAL_CLOSE);
  EXPECT_EQ(server->identities("room"), std::vector<std::string>{"alice"});
}

using Attributes = std::map<std::string, std::string>;

Attributes attributesOf(const proto::ParticipantInfo& info) {
  return Attributes(info.attributes().begin(), info.attributes().end());
}

// A participant's changes of its own name, metadata and attributes reach
// everyone, itself included; attributes merge and an empty value removes
// its key; an empty name or metadata leaves the current one. Later joiners
// see the current values, and a leave reaches the others.
TEST(ServerTest, MetadataUpdatesReachEveryoneAndMergeAttributes) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  const auto aliceJoin = alice.join(*server, "alice");
  Participant bob;
  bob.join(*server, "bob");
  const std::uint32_t joinedVersion = aliceJoin.participant().version();

  struct Step {
    std::optional<std::string> name;
    std::optional<std::string> metadata;
    std::optional<Attributes> attributes;
    std::string expectedName;
    std::string expectedMetadata;
    Attributes expectedAttributes;
  };
  const std::vector<Step> steps = {
      {"Alice", "m1", Attributes{{"a", "1"}, {"b", "2"}}, "Alice", "m1", {{"a", "1"}, {"b", "2"}}},
      {std::nullopt, std::nullopt, Attributes{{"b", ""}, {"c", "3"}}, "Alice", "m1", {{"a", "1"}, {"c", "3"}}},
      {"Alicia", std::nullopt, std::nullopt, "Alicia", "m1", {{"a", "1"}, {"c", "3"}}},
      {std::nullopt, "m2", Attributes{{"a", "9"}, {"gone", ""}}, "Alicia", "m2", {{"a", "9"}, {"c", "3"}}},
  };
  std::uint32_t lastVersion = joinedVersion;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = steps[i];
    runBlocking(alice.client->sendUpdateParticipant(step.name, step.metadata, step.attributes));
    for (Participant* viewer : {&alice, &bob}) {
      ASSERT_TRUE(eventually([&] { return viewer->delegate->updatesOf("alice").size() == i + 1; }));
      const auto info = viewer->delegate->updatesOf("alice").back();
      EXPECT_EQ(info.name(), step.expectedName);
      EXPECT_EQ(info.metadata(), step.expectedMetadata);
      EXPECT_EQ(attributesOf(info), step.expectedAttributes);
      EXPECT_EQ(info.state(), proto::ParticipantInfo::JOINED);
      EXPECT_GT(info.version(), lastVersion);
    }
    lastVersion = alice.delegate->updatesOf("alice").back().version();
  }

  // A request that changes nothing is not announced; the next one is.
  runBlocking(alice.client->sendUpdateParticipant("Alicia", std::nullopt, Attributes{{"c", "3"}, {"x", ""}}));
  runBlocking(alice.client->sendUpdateParticipant(std::nullopt, std::nullopt, Attributes{{"d", "4"}}));
  ASSERT_TRUE(eventually([&] { return bob.delegate->updatesOf("alice").size() == steps.size() + 1; }));
  EXPECT_EQ(attributesOf(bob.delegate->updatesOf("alice").back()), (Attributes{{"a", "9"}, {"c", "3"}, {"d", "4"}}));

  Participant carol;
  const auto carolJoin = carol.join(*server, "carol");
  ASSERT_EQ(carolJoin.other_participants_size(), 2);
  const auto& seen = carolJoin.other_participants(0);
  EXPECT_EQ(seen.identity(), "alice");
  EXPECT_EQ(seen.name(), "Alicia");
  EXPECT_EQ(seen.metadata(), "m2");
  EXPECT_EQ(attributesOf(seen), (Attributes{{"a", "9"}, {"c", "3"}, {"d", "4"}}));

  runBlocking(alice.client->sendLeave());
  ASSERT_TRUE(eventually([&] { return bob.delegate->updatesOf("alice").size() == steps.size() + 2; }));
  const auto gone = bob.delegate->updatesOf("alice").back();
  EXPECT_EQ(gone.state(), proto::ParticipantInfo::DISCONNECTED);
  EXPECT_EQ(gone.disconnect_reason(), proto::CLIENT_INITIATED);
  ASSERT_TRUE(eventually([&] { return carol.delegate->updatesOf("alice").size() == 1; }));
  EXPECT_EQ(carol.delegate->updatesOf("alice")[0].state(), proto::ParticipantInfo::DISCONNECTED);
}

// Without the grant, an update is refused with a reason and changes
// nothing anywhere.
TEST(ServerTest, MetadataUpdateWithoutTheGrantIsRefused) {
  auto server = test::startTestServer(Transport::plain);
  Participant bob;
  bob.join(*server, "bob");
  server::RoomGrant readOnly;
  readOnly.canUpdateMetadata = false;
  RawParticipant mallory(*server, server->mintToken("mallory", "room", std::chrono::hours(1), readOnly));
  EXPECT_FALSE(mallory.joinResponse().participant().permission().can_update_metadata());

  proto::SignalRequest request;
  auto* update = request.mutable_update_metadata();
  update->set_name("Mallory");
  update->set_metadata("evil");
  (*update->mutable_attributes())["role"] = "admin";
  update->set_request_id(42);
  mallory.send(request);
  const auto refusal = mallory.next([](const proto::SignalResponse& r) { return r.has_request_response(); });
  EXPECT_EQ(refusal.request_response().request_id(), 42u);
  EXPECT_EQ(refusal.request_response().reason(), proto::RequestResponse::NOT_ALLOWED);
  EXPECT_FALSE(refusal.request_response().message().empty());

  // Bob's own update is announced after mallory's refusal; by then nothing
  // about mallory but its join has reached him.
  runBlocking(bob.client->sendUpdateParticipant(std::nullopt, "fence", std::nullopt));
  ASSERT_TRUE(eventually([&] { return bob.delegate->updatesOf("bob").size() == 1; }));
  const auto aboutMallory = bob.delegate->updatesOf("mallory");
  ASSERT_EQ(aboutMallory.size(), 1u);
  EXPECT_EQ(aboutMallory[0].state(), proto::ParticipantInfo::JOINED);
  Participant carol;
  const auto carolJoin = carol.join(*server, "carol");
  ASSERT_EQ(carolJoin.other_participants_size(), 2);
  const auto& seen = carolJoin.other_participants(1);
  EXPECT_EQ(seen.identity(), "mallory");
  EXPECT_EQ(seen.name(), "");
  EXPECT_EQ(seen.metadata(), "");
  EXPECT_TRUE(seen.attributes().empty());
  EXPECT_EQ(seen.version(), mallory.joinResponse().participant().version());
}

// A simulated speaker update makes the sender speak for everyone, itself
// included, and stop after the given number of seconds.
TEST(ServerTest, SimulatedSpeakerUpdateStartsAndEndsSpeaking) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  alice.join(*server, "alice");
  Participant bob;
  const auto bobJoin = bob.join(*server, "bob");
  const auto sentAt = std::chrono::steady_clock::now();
  runBlocking(bob.client->sendSimulate(SimulateScenario::speakerUpdate(1)));
  for (Participant* viewer : {&alice, &bob}) {
    ASSERT_TRUE(eventually([&] { return viewer->delegate->speakers().size() == 2; }, 5s));
    const auto changes = viewer->delegate->speakers();
    ASSERT_EQ(changes[0].speakers.size(), 1u);
    EXPECT_EQ(changes[0].speakers[0].sid(), bobJoin.participant().sid());
    EXPECT_TRUE(changes[0].speakers[0].active());
    EXPECT_GT(changes[0].speakers[0].level(), 0.0f);
    ASSERT_EQ(changes[1].speakers.size(), 1u);
    EXPECT_EQ(changes[1].speakers[0].sid(), bobJoin.participant().sid());
    EXPECT_FALSE(changes[1].speakers[0].active());
    EXPECT_EQ(changes[1].speakers[0].level(), 0.0f);
    EXPECT_GE(changes[1].receivedAt - sentAt, 900ms);
  }
  // Speaking that would end after the speaker left ends with it.
  runBlocking(alice.client->sendSimulate(SimulateScenario::speakerUpdate(1)));
  ASSERT_TRUE(eventually([&] { return bob.delegate->speakers().size() == 3; }));
  runBlocking(alice.client->sendLeave());
  ASSERT_TRUE(eventually([&] { return bob.delegate->updatesOf("alice").size() == 1; }));
  // Barrier: bob's own one-second simulation starts after alice's and ends
  // through the same server queue and the same connection, so alice's end,
  // had its timer survived her leave, would reach bob before bob's end.
  runBlocking(bob.client->sendSimulate(SimulateScenario::speakerUpdate(1)));
  ASSERT_TRUE(eventually([&] { return bob.delegate->speakers().size() >= 5; }, 5s));
  const auto changes = bob.delegate->speakers();
  ASSERT_EQ(changes.size(), 5u);
  for (std::size_t i = 3; i < changes.size(); ++i) {
    ASSERT_EQ(changes[i].speakers.size(), 1u);
    EXPECT_EQ(changes[i].speakers[0].sid(), bobJoin.participant().sid());
  }
  EXPECT_FALSE(changes[4].speakers[0].active());
}

}  // namespace
}  // namespace zentrel

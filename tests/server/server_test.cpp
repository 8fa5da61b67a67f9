#include "server/server.h"

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "recording_signal_delegate.h"
#include "signal/signal_client.h"
#include "test_server.h"

// GLib's library constructor allocates a buffer that lives until exit; when
// the process ends while GLib threads still run, LeakSanitizer reports it.
// Only allocations made during dynamic loading are excused, never ours; the
// full unwinder is needed to see through GLib's frames to the loader.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace zentrel {
namespace {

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
};

TEST(ServerTest, ShutdownTellsParticipantsAndClosesTheirConnections) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  alice.join(*server, "alice");
  server->stop();
  ASSERT_TRUE(eventually([&] { return alice.delegate->leaves().size() == 1; }));
  EXPECT_FALSE(alice.delegate->leaves()[0].canReconnect);
  EXPECT_EQ(alice.delegate->leaves()[0].reason, proto::SERVER_SHUTDOWN);
  // A stopped server takes no new connections.
  Participant bob;
  EXPECT_THROW(runBlocking(bob.client->connect(server->url(), "token", std::nullopt, ReconnectMode::full)),
               ZentrelError);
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

}  // namespace
}  // namespace zentrel

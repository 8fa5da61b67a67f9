/*
 * Runs SignalClient against a server started in the same process, and checks connecting,
 * keep-alive, queueing, request answers, flooding and logging. A test starts the server, connects
 * Participants with tokens that server mints, then compares what the client reports, what its
 * recording delegate was told and what RequestLog saw arrive. A freshly connected client holds
 * back traffic until resumeQueues is called, so tests that need pings, requests or updates to flow
 * call it first. Results can arrive after the call that caused them has returned, so they are
 * polled with eventually rather than read once.
 */
#include "signal/signal_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>

#include "common/test_support.h"
#include "protocol/signal_codec.h"
#include "recording_signal_delegate.h"
#include "test_server.h"

namespace zentrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::eventually;
using test::runBlocking;
using test::Transport;

// Every request the server receives, by sender.
class RequestLog {
 public:
  // Call this before the clients connect, so that their first requests are in the log too. The
  // observer keeps a pointer to this log, not a copy.
  void attach(server::Server& server) {
    server.setRequestObserver([this](const std::string& identity, const proto::SignalRequest& request) {
      // The observer appends while a test may be polling the same entries.
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.emplace_back(identity, request);
    });
  }
  // The cases sent by `identity`, in order, without keep-alive pings.
  std::vector<proto::SignalRequest::MessageCase> cases(const std::string& identity) const {
    // Works on the copy that requests() returns and takes no lock itself: requests() locks the
    // mutex, which is not recursive, so holding it here would deadlock.
    std::vector<proto::SignalRequest::MessageCase> out;
    for (const auto& request : requests(identity)) {
      const auto kind = request.message_case();
      if (kind != proto::SignalRequest::kPing && kind != proto::SignalRequest::kPingReq) out.push_back(kind);
    }
    return out;
  }
  // Returns copies, pings included, so a caller can inspect them without the lock while more
  // requests arrive.
  std::vector<proto::SignalRequest> requests(const std::string& identity) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<proto::SignalRequest> out;
    for (const auto& [who, request] : entries_) {
      if (who == identity) out.push_back(request);
    }
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, proto::SignalRequest>> entries_;
};

// A client with its recording delegate. The delegate is set in the constructor, before any
// connect, so the first state change is recorded; the destructor cleans up, so a test that returns
// early from a failed ASSERT still ends its session.
struct Participant {
  std::shared_ptr<SignalClient> client = SignalClient::create();
  std::shared_ptr<test::RecordingSignalDelegate> delegate = std::make_shared<test::RecordingSignalDelegate>();
  Participant() { client->setDelegate(delegate); }
  ~Participant() { client->cleanUp(); }
};

// Blocks until the join response is there, and throws the client's ZentrelError if connecting
// fails. The queues stay suspended afterwards: the caller decides when to resume them.
SignalConnectResponse connect(Participant& p, const server::Server& server, const std::string& identity,
                              const std::string& room = "room") {
  return runBlocking(p.client->connect(server.url(), server.mintToken(identity, room)));
}

// Runs `body` and returns the ZentrelError it throws.
template <class T>
ZentrelError failureOf(boost::asio::awaitable<T> body) {
  // Another kind of exception passes through to the test.
  try {
    runBlocking(std::move(body));
  } catch (const ZentrelError& e) {
    return e;
  }
  // ASSERT macros need a void function, so the failure is recorded here and a placeholder error is
  // returned; the caller's checks on it then run without a crash.
  ADD_FAILURE() << "did not fail";
  return ZentrelError(ZentrelErrorType::unknown);
}

// Searches the whole history for one transition, given as new state first, then old:
// (disconnected, connecting) means the client went from connecting to disconnected. Other changes
// before or after it don't matter.
bool hasState(const test::RecordingSignalDelegate& delegate, ConnectionState state, ConnectionState old) {
  for (const auto& change : delegate.stateChanges()) {
    if (change.state == state && change.oldState == old) return true;
  }
  return false;
}

// Tests of this suite run once per transport, so the same expectations hold for a plain and a
// secure connection.
class SignalClientEndToEndTest : public ::testing::TestWithParam<Transport> {};

// The lambda puts the transport's name, rather than an index, into the test names.
INSTANTIATE_TEST_SUITE_P(Transports, SignalClientEndToEndTest, ::testing::Values(Transport::plain, Transport::secure),
                         [](const auto& info) { return test::toString(info.param); });

TEST_P(SignalClientEndToEndTest, JoinResponseDescribesTheSession) {
  server::ServerOptions options = test::testServerOptions();
  // These settings are chosen here so that the join response can be checked against them below.
  options.subscriberPrimary = false;
  options.pingInterval = 4;
  options.pingTimeout = 9;
  auto server = test::startTestServer(GetParam(), options);

  Participant alice;
  // Alice joins first, so her response shows an empty room and bob's shows her.
  const auto aliceJoin = std::get<proto::JoinResponse>(connect(alice, *server, "alice"));
  Participant bob;
  const SignalConnectResponse response = connect(bob, *server, "bob");
  // Stops here for the other kind of response, for which std::get would throw.
  ASSERT_EQ(response.index(), 0u);
  const auto& join = std::get<proto::JoinResponse>(response);

  EXPECT_EQ(join.room().name(), "room");
  EXPECT_EQ(join.room().sid(), aliceJoin.room().sid());
  EXPECT_EQ(join.room().num_participants(), 2u);
  EXPECT_EQ(join.participant().identity(), "bob");
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means the
  // sid begins with "PA_".
  EXPECT_EQ(join.participant().sid().rfind("PA_", 0), 0u);
  EXPECT_NE(join.participant().sid(), aliceJoin.participant().sid());
  EXPECT_TRUE(join.participant().permission().can_publish());
  // ASSERT, because the element at index 0 is read next.
  ASSERT_EQ(join.other_participants_size(), 1);
  EXPECT_EQ(join.other_participants(0).identity(), "alice");
  EXPECT_EQ(join.other_participants(0).sid(), aliceJoin.participant().sid());
  EXPECT_EQ(aliceJoin.other_participants_size(), 0);
  EXPECT_EQ(join.ping_interval(), 4);
  EXPECT_EQ(join.ping_timeout(), 9);
  EXPECT_FALSE(join.subscriber_primary());
  EXPECT_EQ(join.server_info().protocol(), 12);
  EXPECT_EQ(join.server_info().region(), "local");
  EXPECT_EQ(join.server_info().node_id().rfind("ND_", 0), 0u);

  EXPECT_EQ(bob.client->connectionState(), ConnectionState::connected);
  ASSERT_TRUE(bob.client->lastJoinResponse());
  // Protobuf messages have no equality operator, so the serialized bytes are compared.
  EXPECT_EQ(bob.client->lastJoinResponse()->SerializeAsString(), join.SerializeAsString());
  // The delegate may be told after connect has returned. Waiting for exactly two changes also
  // makes the indexing below valid.
  ASSERT_TRUE(eventually([&] { return bob.delegate->stateChanges().size() == 2; }));
  const auto changes = bob.delegate->stateChanges();
  EXPECT_EQ(changes[0].state, ConnectionState::connecting);
  EXPECT_EQ(changes[0].oldState, ConnectionState::disconnected);
  EXPECT_EQ(changes[1].state, ConnectionState::connected);
  EXPECT_EQ(changes[1].oldState, ConnectionState::connecting);
  ASSERT_TRUE(eventually([&] { return bob.delegate->connectResponses().size() == 1; }));
}

TEST_P(SignalClientEndToEndTest, KeepAliveMeasuresRoundTripTime) {
  server::ServerOptions options = test::testServerOptions();
  options.pingInterval = 1;
  options.pingTimeout = 5;
  auto server = test::startTestServer(GetParam(), options);
  // Delays the pong by 80 ms, which gives the measured round trip a known lower bound. It is set
  // before the connect so that the first ping is covered as well.
  server->setPingAnswerDelay(milliseconds(80));
  RequestLog log;
  log.attach(*server);

  Participant alice;
  connect(alice, *server, "alice");
  // Pings wait while the queues are suspended; without this the log would stay empty.
  runBlocking(alice.client->resumeQueues());
  // The client reports the round trip it measured in its next ping.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& request : log.requests("alice")) {
          if (request.has_ping_req() && request.ping_req().rtt() >= 80) return true;
        }
        return false;
      },
      seconds(15)));
  // The delay sets the lower limit; the upper one is loose, to catch a wrong unit or a wrong clock
  // rather than a slow machine.
  EXPECT_GE(alice.client->rtt(), 80);
  EXPECT_LT(alice.client->rtt(), 5000);
  const auto requests = log.requests("alice");
  ASSERT_GE(requests.size(), 2u);
  // Each beat is a plain ping followed by a ping with the round-trip time.
  EXPECT_TRUE(requests[0].has_ping());
  EXPECT_TRUE(requests[1].has_ping_req());
  // Both pings of a beat carry the same timestamp, so they describe one moment.
  EXPECT_EQ(requests[0].ping(), requests[1].ping_req().timestamp());
  EXPECT_EQ(alice.client->connectionState(), ConnectionState::connected);
}

TEST(SignalClientKeepAliveTest, SilentServerEndsTheSessionWithServerPingTimedOut) {
  server::ServerOptions options = test::testServerOptions();
  options.pingInterval = 1;
  options.pingTimeout = 2;
  auto server = test::startTestServer(Transport::plain, options);
  RequestLog log;
  log.attach(*server);

  Participant alice;
  connect(alice, *server, "alice");
  runBlocking(alice.client->resumeQueues());
  // Answered pings keep the session for longer than the time-out.
  ASSERT_TRUE(eventually([&] { return log.requests("alice").size() >= 6; }, seconds(15)));
  // Six requests are three beats of two, which span at least two 1 s intervals, as long as the 2 s
  // time-out.
  EXPECT_EQ(alice.client->connectionState(), ConnectionState::connected);

  // Turned off after the session has proved healthy, so the silence is what ends it.
  server->setAnswersPings(false);
  ASSERT_TRUE(
      eventually([&] { return alice.client->connectionState() == ConnectionState::disconnected; }, seconds(15)));
  ASSERT_TRUE(alice.client->disconnectError());
  EXPECT_EQ(alice.client->disconnectError()->type(), ZentrelErrorType::serverPingTimedOut);
  // The getter can show the new state before the delegate has been told, so this is a wait of its
  // own.
  ASSERT_TRUE(
      eventually([&] { return hasState(*alice.delegate, ConnectionState::disconnected, ConnectionState::connected); }));
  // The disconnect is the latest change, and it must carry the same error as the getter.
  const auto last = alice.delegate->stateChanges().back();
  ASSERT_TRUE(last.error);
  EXPECT_EQ(last.error->type(), ZentrelErrorType::serverPingTimedOut);
  // The socket was closed: the server lets the participant go.
  EXPECT_TRUE(eventually([&] { return server->identities("room").empty(); }));
}

TEST(SignalClientConnectTest, UnansweredJoinTimesOutAndReportsTheValidation) {
  auto server = test::startTestServer(Transport::plain);
  // The server takes the connection but withholds the join response, so the client has to give up
  // by itself.
  server->setAnswersJoin(false);
  Participant alice;
  const auto start = std::chrono::steady_clock::now();
  ZentrelError error = failureOf(alice.client->connect(server->url(), server->mintToken("alice", "room")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A failure much sooner than this would mean that something other than the time-out ended the
  // wait.
  EXPECT_GE(elapsed, milliseconds(6900));
  EXPECT_EQ(error.type(), ZentrelErrorType::network);
  // The token is valid, so the validation that follows the time-out answers "success". The caller
  // gets that text as a network error, while disconnectError() below keeps the original timedOut.
  EXPECT_EQ(error.message(), "Validation response: \"success\"");
  EXPECT_EQ(alice.client->connectionState(), ConnectionState::disconnected);
  ASSERT_TRUE(alice.client->disconnectError());
  EXPECT_EQ(alice.client->disconnectError()->type(), ZentrelErrorType::timedOut);
}

TEST(SignalClientConnectTest, RefusedTokenFailsWithTheServerText) {
  auto server = test::startTestServer(Transport::plain);
  server::AccessTokenClaims claims;
  claims.apiKey = server->options().apiKey;
  claims.identity = "alice";
  claims.grant.room = "room";
  // An hour in the past. The token is minted with the server's own secret, so its expiry is the
  // reason for the refusal.
  claims.expiresAt = server::AccessToken::nowSeconds() - 3600;
  const std::pair<std::string, std::string> cases[] = {
      {server::AccessToken::mint(claims, server->options().apiSecret), "invalid token: expired"},
      {server->mintToken("alice", "room").substr(0, 40) + ".x.y", "invalid token: malformed"},
  };
  // A new Participant for each token, so that the state history of the first case can't satisfy
  // the check of the second.
  for (const auto& [token, text] : cases) {
    SCOPED_TRACE(text);
    Participant alice;
    ZentrelError error = failureOf(alice.client->connect(server->url(), token));
    EXPECT_EQ(error.type(), ZentrelErrorType::network);
    EXPECT_EQ(error.message(), "Validation response: \"" + text + "\"");
    EXPECT_EQ(alice.client->connectionState(), ConnectionState::disconnected);
    ASSERT_TRUE(eventually(
        [&] { return hasState(*alice.delegate, ConnectionState::disconnected, ConnectionState::connecting); }));
  }
}

// A quick reconnect reports the refused upgrade itself; the first connects above report the
// validation's answer instead. The client also goes from disconnected to reconnecting, not to
// connecting.
TEST(SignalClientConnectTest, FailedReconnectKeepsItsOwnError) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  ZentrelError error =
      failureOf(alice.client->connect(server->url(), "bad", std::nullopt, ReconnectMode::quick, std::string("PA_x")));
  EXPECT_EQ(error.type(), ZentrelErrorType::network);
  EXPECT_EQ(error.message(), "The server declined the WebSocket upgrade (HTTP 401)");
  ASSERT_TRUE(eventually(
      [&] { return hasState(*alice.delegate, ConnectionState::reconnecting, ConnectionState::disconnected); }));
}

TEST(SignalClientConnectTest, CancelledConnectIsNotValidated) {
  auto server = test::startTestServer(Transport::plain);
  // Without a join response the connect stays pending, which leaves time to cancel it.
  server->setAnswersJoin(false);
  Participant alice;
  Task<SignalConnectResponse> connecting =
      spawnTask(alice.client->connect(server->url(), server->mintToken("alice", "room")));
  // Once the server lists alice, the socket is up and the client is waiting for its join response.
  // Cancelling earlier would exercise a different stage.
  ASSERT_TRUE(eventually([&] { return server->identities("room").size() == 1; }));
  connecting.cancel();
  const auto start = std::chrono::steady_clock::now();
  ZentrelError error = failureOf(connecting.value());
  EXPECT_EQ(error.type(), ZentrelErrorType::cancelled);
  // Less than the nearly seven seconds an unanswered join takes, so the cancellation did not
  // simply wait for that time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(alice.client->connectionState(), ConnectionState::disconnected);
  // The server drops alice, so the cancelled connect did not leave its socket open.
  EXPECT_TRUE(eventually([&] { return server->identities("room").empty(); }));
}

// A server that sends more than the client reads (here one whose own limit
// was raised past it, sending a participant with 5 MB of metadata) ends the
// session of the client it sends that to, with an error naming the client's
// limit: one in the room, and one waiting for its join response, which must
// not read "Cancelled" or a validation.
TEST(SignalClientConnectTest, AMessageOverTheClientLimitEndsTheSessionNamingTheLimit) {
  server::ServerOptions options = test::testServerOptions();
  // 8 MiB is 8,388,608 bytes, enough for the 5,000,000 bytes of metadata to pass the server's own
  // limit; the send queue is raised as well so that the message fits there.
  options.limits.maxMessageBytes = 8 * 1024 * 1024;
  options.limits.sendQueueBytes = 16 * 1024 * 1024;
  auto server = test::startTestServer(Transport::plain, options);
  proto::SignalResponse update;
  auto* info = update.mutable_update()->add_participants();
  info->set_sid("PA_big");
  info->set_identity("big");
  info->set_metadata(std::string(5'000'000, 'x'));
  // Taken from the client's constant, so the expected text follows a change of the limit.
  const std::string limit = std::to_string(SignalClient::kMaxMessageBytes);

  Participant alice;
  connect(alice, *server, "alice");
  runBlocking(alice.client->resumeQueues());
  server->flood("room", "alice", update, 1);
  ASSERT_TRUE(eventually([&] { return alice.client->connectionState() == ConnectionState::disconnected; }, seconds(20)));
  ASSERT_TRUE(alice.client->disconnectError());
  EXPECT_EQ(alice.client->disconnectError()->type(), ZentrelErrorType::network);
  // A missing message becomes an empty string, which fails the match instead of throwing.
  EXPECT_THAT(alice.client->disconnectError()->message().value_or(""), ::testing::HasSubstr(limit));

  // Switched off after alice has joined; earlier, her own connect would have hung.
  server->setAnswersJoin(false);
  Participant bob;
  Task<SignalConnectResponse> connecting =
      spawnTask(bob.client->connect(server->url(), server->mintToken("bob", "room")));
  // Looks for bob by name, because the room may still list alice for a moment and a count could
  // mislead.
  ASSERT_TRUE(eventually([&] {
    const auto identities = server->identities("room");
    return std::find(identities.begin(), identities.end(), "bob") != identities.end();
  }));
  proto::SignalResponse join;
  // This time the oversized message is the join response itself, so connect is still pending when
  // the limit is hit.
  join.mutable_join()->mutable_participant()->set_metadata(std::string(5'000'000, 'x'));
  server->flood("room", "bob", join, 1);
  const ZentrelError error = failureOf(connecting.value());
  EXPECT_EQ(error.type(), ZentrelErrorType::network);
  EXPECT_THAT(error.message().value_or(""), ::testing::HasSubstr(limit));
  EXPECT_EQ(bob.client->connectionState(), ConnectionState::disconnected);
}

TEST(SignalClientQueueTest, SuspendedRequestQueueKeepsOrDropsByKind) {
  auto server = test::startTestServer(Transport::plain);
  RequestLog log;
  log.attach(*server);
  Participant alice;
  // The queues are deliberately left suspended until all the sends below have been tried.
  connect(alice, *server, "alice");

  // Connected, but the owner has not resumed the queues yet. Requests that
  // belong to the session's negotiation fail for their caller; the others
  // are held.
  using Send = std::function<boost::asio::awaitable<void>(SignalClient&)>;
  // Functions rather than awaitables, so that a send is started when its turn comes. The order
  // matters: the requests that are held must reach the server in it.
  const std::pair<const char*, Send> sends[] = {
      {"offer", [](SignalClient& c) { return c.sendOffer({SessionDescription::Type::offer, "v=0"}); }},
      {"mute", [](SignalClient& c) { return c.sendMuteTrack("TR_1", true); }},
      {"candidate",
       [](SignalClient& c) {
         return c.sendCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", 0, "0"}, proto::PUBLISHER);
       }},
      {"subscription", [](SignalClient& c) { return c.sendUpdateSubscription("PA_1", "TR_2", true); }},
      {"sync", [](SignalClient& c) { return c.sendSyncState(std::nullopt, std::nullopt, {}, {}, {}); }},
      {"update", [](SignalClient& c) { return c.sendUpdateParticipant(std::string("Alice"), std::nullopt, std::nullopt); }},
      {"answer", [](SignalClient& c) { return c.sendAnswer({SessionDescription::Type::answer, "v=0"}); }},
      {"simulate",
       [](SignalClient& c) { return c.sendSimulate(SimulateScenario::of(SimulateScenario::Kind::nodeFailure)); }},
      {"leave", [](SignalClient& c) { return c.sendLeave(); }},
  };
  // The names not listed here (mute, subscription and update) are the ones that are held.
  const std::set<std::string> refused = {"offer", "candidate", "sync", "answer", "simulate", "leave"};
  for (const auto& [name, send] : sends) {
    SCOPED_TRACE(name);
    if (refused.count(name)) {
      EXPECT_EQ(failureOf(send(*alice.client)).type(), ZentrelErrorType::invalidState);
    } else {
      // A held request completes for its caller as soon as it is queued. That includes the
      // participant update, which on resumed queues waits for the server's answer; if it did so
      // here, the loop would never get to the resume below.
      runBlocking(send(*alice.client));
    }
  }
  EXPECT_TRUE(log.cases("alice").empty());

  runBlocking(alice.client->resumeQueues());
  // A marker sent after the resume arrives behind everything that was kept.
  runBlocking(alice.client->sendMuteTrack("TR_marker", false));
  using Q = proto::SignalRequest;
  // Nine sends less the six refused leave mute, subscription and update, in that order; the marker
  // adds the last mute.
  const std::vector<Q::MessageCase> expected = {Q::kMute, Q::kSubscription, Q::kUpdateMetadata, Q::kMute};
  // Waits for at least four, then compares the whole list, so an extra or misplaced request fails
  // the test.
  ASSERT_TRUE(eventually([&] { return log.cases("alice").size() >= expected.size(); }));
  EXPECT_EQ(log.cases("alice"), expected);
  const auto requests = log.requests("alice");
  // The first and last requests are both mutes; the sid shows that the last is the marker.
  EXPECT_EQ(requests.back().mute().sid(), "TR_marker");
  // The refused leave did not reach the server, so alice is still in the room.
  EXPECT_EQ(server->identities("room"), std::vector<std::string>{"alice"});
}

TEST(SignalClientQueueTest, ResponsesWaitUntilResumedAndUpdatesFollowJoinAndLeave) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  connect(alice, *server, "alice");
  Participant bob;
  connect(bob, *server, "bob");
  runBlocking(bob.client->resumeQueues());

  // Bob's arrival is announced to alice, and held until she is ready.
  ASSERT_TRUE(eventually([&] { return alice.client->queuedResponseCount() == 1; }));
  // Counted as queued in the client, but not yet handed to the delegate.
  EXPECT_TRUE(alice.delegate->updates().empty());
  runBlocking(alice.client->resumeQueues());
  ASSERT_TRUE(eventually([&] { return alice.delegate->updates().size() == 1; }));
  EXPECT_EQ(alice.delegate->updates()[0].identity(), "bob");
  EXPECT_EQ(alice.delegate->updates()[0].state(), proto::ParticipantInfo::JOINED);

  // An explicit leave, which is why the update below gives CLIENT_INITIATED as the reason.
  runBlocking(bob.client->sendLeave());
  ASSERT_TRUE(eventually([&] { return alice.delegate->updates().size() == 2; }));
  EXPECT_EQ(alice.delegate->updates()[1].identity(), "bob");
  EXPECT_EQ(alice.delegate->updates()[1].state(), proto::ParticipantInfo::DISCONNECTED);
  EXPECT_EQ(alice.delegate->updates()[1].disconnect_reason(), proto::CLIENT_INITIATED);
  EXPECT_EQ(server->identities("room"), std::vector<std::string>{"alice"});
  // Bob's queues were resumed, so an update for him would have been delivered. Alice was there
  // before him and came with his join response, and his own join and leave are not reported to
  // him.
  EXPECT_TRUE(bob.delegate->updates().empty());
}

TEST(SignalClientQueueTest, CleanUpEndsTheSessionAndTheClientConnectsAgain) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  connect(alice, *server, "alice");
  alice.client->cleanUp();
  // The clean-up runs on the client's queue; the getters follow it.
  ASSERT_TRUE(eventually([&] { return alice.client->connectionState() == ConnectionState::disconnected; }));
  // A clean-up the owner asked for is not a failure, so no error is left behind, and the old join
  // response is gone too.
  EXPECT_FALSE(alice.client->disconnectError());
  EXPECT_FALSE(alice.client->lastJoinResponse());
  // Waiting for the server to drop alice keeps the old session from overlapping with the second
  // connect, which uses the same identity.
  EXPECT_TRUE(eventually([&] { return server->identities("room").empty(); }));

  const auto again = connect(alice, *server, "alice");
  EXPECT_EQ(std::get<proto::JoinResponse>(again).participant().identity(), "alice");
  EXPECT_EQ(alice.client->connectionState(), ConnectionState::connected);
}

// A participant update waits for the server's answer, and a refusal reaches
// the caller with the server's reason.
TEST(SignalClientRequestTest, ParticipantUpdateGetsTheServerAnswer) {
  auto server = test::startTestServer(Transport::plain);
  RequestLog log;
  log.attach(*server);
  Participant alice;
  connect(alice, *server, "alice");
  runBlocking(alice.client->resumeQueues());
  runBlocking(alice.client->sendUpdateParticipant(std::string("Alice"), std::nullopt, std::nullopt));
  // Nothing changes the second time: the server still answers.
  runBlocking(alice.client->sendUpdateParticipant(std::string("Alice"), std::nullopt, std::nullopt));
  // No polling is needed: both calls returned after the server had answered, so both requests are
  // already in the log.
  const auto sent = log.requests("alice");
  std::vector<std::uint32_t> ids;
  for (const auto& request : sent) {
    if (request.has_update_metadata()) ids.push_back(request.update_metadata().request_id());
  }
  ASSERT_EQ(ids.size(), 2u);
  // Zero is the protobuf default and would look like an id that was never set. The ids must also
  // differ, so that an answer can be matched to its request.
  EXPECT_NE(ids[0], 0u);
  EXPECT_NE(ids[0], ids[1]);

  // Takes away a single right: bob can still join, and it is his update that is refused.
  server::RoomGrant readOnly;
  readOnly.canUpdateMetadata = false;
  Participant bob;
  runBlocking(bob.client->connect(server->url(), server->mintToken("bob", "room", std::chrono::hours(1), readOnly)));
  runBlocking(bob.client->resumeQueues());
  ZentrelError error = failureOf(bob.client->sendUpdateParticipant(std::nullopt, std::string("{}"), std::nullopt));
  EXPECT_EQ(error.type(), ZentrelErrorType::insufficientPermissions);
  EXPECT_EQ(error.message(), "NOT_ALLOWED: not allowed to update metadata");
}

// A send that fails reaches its caller instead of being logged away.
TEST(SignalClientRequestTest, FailedSendReachesTheCaller) {
  auto server = test::startTestServer(Transport::plain);
  Participant alice;
  connect(alice, *server, "alice");
  runBlocking(alice.client->resumeQueues());
  server->stop();
  // The server's close may still be on its way: keep sending until one fails.
  bool failed = false;
  // Bounded, so a client that never reports the failure ends in the check below instead of looping
  // forever.
  for (int i = 0; i < 200 && !failed; ++i) {
    try {
      runBlocking(alice.client->sendMuteTrack("TR_1", i % 2 == 0));
    } catch (const ZentrelError&) {
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
}

// A server floods responses. Input stays within the mailbox's bound while
// the queue is suspended (the reader stops) and while a slow delegate
// takes them; nothing is lost or reordered, and pongs keep the session
// alive meanwhile.
TEST(SignalClientFloodTest, FloodedResponsesStayBoundedAndPongsGetThrough) {
  server::ServerOptions options = test::testServerOptions();
  // Pings wait while the queue is suspended: the time-out must outlast that phase.
  options.pingInterval = 1;
  options.pingTimeout = 30;
  auto server = test::startTestServer(Transport::plain, options);
  Participant alice;
  connect(alice, *server, "alice");

  // More than the mailbox holds (each costs its ~20 bytes plus 64).
  constexpr int kFlood = 14000;
  // At about 84 each (20 bytes plus 64), 14,000 responses cost about 1,176,000.
  proto::SignalResponse speakers;
  auto* speaker = speakers.mutable_speakers_changed()->add_speakers();
  speaker->set_sid("PA_flood");
  speaker->set_level(0.5f);
  speaker->set_active(true);
  // Ordinary responses fill the capacity; the urgent allowance is the extra that may be used on
  // top of it.
  const std::size_t bound = SignalClient::kInboundCapacity + SignalClient::kInboundUrgentAllowance;

  // Suspended: the reader stops once the mailbox is full.
  server->flood("room", "alice", speakers, kFlood);
  // Generous: under a loaded machine the server's 14,000 writes take a while.
  ASSERT_TRUE(eventually(
      [&] { return alice.client->inboundCounters().cost + 200 > SignalClient::kInboundCapacity; }, seconds(60)));
  // The wait above accepts a cost within 200 of the capacity, about two responses, because a
  // reader that stops before overflowing need not land exactly on it. A count below the number
  // sent shows that the rest is still waiting outside the mailbox.
  EXPECT_LT(alice.client->queuedResponseCount(), static_cast<std::size_t>(kFlood));
  // The high-water mark keeps the peak, so it also catches an overshoot between two polls.
  EXPECT_LE(alice.client->inboundCounters().highWaterCost, bound);
  EXPECT_EQ(alice.delegate->speakerUpdateCount(), 0u);

  runBlocking(alice.client->resumeQueues());
  // Taken after the resume, since no pings go out before it; the last check needs a count higher
  // than this one.
  const std::uint64_t pongs = alice.client->pongCount();
  // A second flood while resumed, then a marker behind everything.
  server->flood("room", "alice", speakers, kFlood);
  // A copy with another sid. Order is kept, so once the delegate sees the marker, everything sent
  // before it has been delivered.
  proto::SignalResponse marker = speakers;
  marker.mutable_speakers_changed()->mutable_speakers(0)->set_sid("PA_marker");
  server->flood("room", "alice", marker, 1);
  ASSERT_TRUE(eventually([&] { return alice.delegate->lastSpeakerSid() == "PA_marker"; }, seconds(120)));
  // Two floods and the marker: 2 * 14,000 + 1 = 28,001. A lost or repeated response changes the
  // count.
  EXPECT_EQ(alice.delegate->speakerUpdateCount(), static_cast<std::size_t>(2 * kFlood + 1));
  EXPECT_LE(alice.client->inboundCounters().highWaterCost, bound);
  // The delegate's queue has a bound of its own; the 16 allows for a small overshoot.
  EXPECT_LE(alice.client->delegateCounters().highWaterCost, SignalClient::kDelegateQueueCapacity + 16);
  // Pongs kept arriving through it all.
  EXPECT_EQ(alice.client->connectionState(), ConnectionState::connected);
  EXPECT_TRUE(eventually([&] { return alice.client->pongCount() > pongs; }));
}

TEST(SignalClientLogTest, FullConnectLogsNoAccessToken) {
  server::ServerOptions options = test::testServerOptions();
  options.pingInterval = 1;
  options.pingTimeout = 5;
  auto server = test::startTestServer(Transport::plain, options);
  RequestLog requests;
  requests.attach(*server);
  const std::string token = server->mintToken("alice", "room");
  // Keeps the first 60 characters of a real token, so the server refuses it while it still looks
  // like one in a log line.
  const std::string refused = server->mintToken("mallory", "room").substr(0, 60) + ".forged.signature";
  // Starts before the clients exist, so the lines they write while connecting are captured.
  test::LogCapture capture;
  {
    Participant alice;
    runBlocking(alice.client->connect(server->url(), token));
    runBlocking(alice.client->resumeQueues());
    // Two requests make one beat, so the keep-alive has logged its lines before alice leaves.
    ASSERT_TRUE(eventually([&] { return requests.requests("alice").size() >= 2; }));
    runBlocking(alice.client->sendLeave());
    alice.client->cleanUp();

    Participant mallory;
    ZentrelError error = failureOf(mallory.client->connect(server->url(), refused));
    EXPECT_EQ(error.message(), "Validation response: \"invalid token: malformed\"");
  }
  const auto lines = capture.lines();
  // With no lines at all, the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(capture.contains("Connecting with url: ws://127.0.0.1:"));
  EXPECT_TRUE(capture.contains("access_token=<redacted>&protocol=12"));
  // Proves that the validation after mallory's refusal was logged, since that request is another
  // place where a token could appear.
  EXPECT_TRUE(capture.contains("Validating with url: http://127.0.0.1:"));
  EXPECT_TRUE(capture.contains("ping/pong"));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    EXPECT_EQ(line.find(refused), std::string::npos) << line;
    // From the last dot on, this is the token's signature; looking for it alone also catches a
    // line that shows just the end of the token.
    EXPECT_EQ(line.find(token.substr(token.rfind('.'))), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zentrel

#include <zentrel/room.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "support/impl_access.h"
#include "room/room_impl.h"
#include "session/transport.h"
#include "support/block_on.h"
#include "support/run_on.h"
#include "packet_log.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::PacketLog;
using test::runBlocking;

using Room = zentrel::Room;
using State = Room::Impl::State;

// Every event of a room as one line, in arrival order.
class EventLog : public RoomDelegate {
 public:
  // Called on the delegate queue when the room starts connecting.
  std::function<void(Room&)> onConnecting;

  void roomDidUpdateConnectionStateFrom(Room& room, ConnectionState state, ConnectionState old) override {
    add(std::string("state ") + std::string(toString(old)) + " -> " + std::string(toString(state)));
    if (state == ConnectionState::connecting && onConnecting) onConnecting(room);
  }
  void roomDidConnect(Room&) override { add("didConnect"); }
  void roomDidDisconnectWithError(Room&, std::optional<ZentrelError> error) override {
    add(std::string("didDisconnect ") + (error ? error->what() : "none"));
  }
  void roomDidFailToConnectWithError(Room&, std::optional<ZentrelError> error) override {
    add(std::string("didFailToConnect ") + (error ? std::string(toString(error->type())) : "none"));
  }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::size_t size() const { return events().size(); }

 private:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class RoomTest : public ::testing::Test {
 protected:
  void startServer(bool subscriberPrimary) {
    auto options = test::testServerOptions();
    options.subscriberPrimary = subscriberPrimary;
    server = test::startTestServer(test::Transport::plain, options);
    server->setRequestObserver([this](const std::string& identity, const proto::SignalRequest& request) {
      if (request.message_case() != proto::SignalRequest::kLeave) return;
      std::lock_guard<std::mutex> lock(mutex);
      leaves.push_back(identity);
    });
  }
  std::string token(const std::string& identity, const std::string& room = "lobby") {
    return server->mintToken(identity, room);
  }
  std::vector<std::string> leavesSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    return leaves;
  }
  void TearDown() override {
    if (server) server->stop();
  }

  std::unique_ptr<server::Server> server;
  std::mutex mutex;
  std::vector<std::string> leaves;
};

// Connecting with either transport primary completes; the publisher
// negotiates at once only when it is the primary one (fast publish is off on
// this server). Events come in order; leaving sends a leave the server sees,
// and a second disconnect emits nothing.
TEST_F(RoomTest, ConnectsAndLeavesWithEitherTransportPrimary) {
  for (bool subscriberPrimary : {true, false}) {
    SCOPED_TRACE(subscriberPrimary ? "subscriber primary" : "publisher primary");
    startServer(subscriberPrimary);
    auto log = std::make_shared<EventLog>();
    auto room = Room::create(log);
    room->connect(server->url(), token("alice"));

    EXPECT_EQ(room->connectionState(), ConnectionState::connected);
    EXPECT_EQ(room->url(), server->url());
    EXPECT_FALSE(room->sid().empty());
    EXPECT_EQ(room->name(), "lobby");
    EXPECT_EQ(room->localParticipant()->identity(), ParticipantIdentity("alice"));
    const auto state = *ImplAccess::of(*room).snapshot();
    EXPECT_EQ(state.isSubscriberPrimary, subscriberPrimary);
    EXPECT_EQ(state.hasPublished, !subscriberPrimary);
    ASSERT_TRUE(state.subscriber && state.publisher);
    EXPECT_EQ(state.subscriber->isPrimary, subscriberPrimary);
    const auto splits = state.connectStopwatch.splits;
    ASSERT_EQ(splits.size(), 2u);
    EXPECT_EQ(splits[0].label, "signal");
    EXPECT_EQ(splits[1].label, "engine");
    ASSERT_TRUE(eventually([&] { return log->size() >= 3; }));
    EXPECT_EQ(log->events(), (std::vector<std::string>{"state .disconnected -> .connecting",
                                                        "state .connecting -> .connected", "didConnect"}));

    room->disconnect();
    EXPECT_EQ(room->connectionState(), ConnectionState::disconnected);
    EXPECT_FALSE(ImplAccess::of(*room).snapshot()->publisher);
    ASSERT_TRUE(eventually([&] { return leavesSeen() == std::vector<std::string>{"alice"}; }));
    ASSERT_TRUE(eventually([&] { return server->identities("lobby").empty(); }));
    ASSERT_TRUE(eventually([&] { return log->size() >= 5; }));
    room->disconnect();
    // Barrier: every event raised so far has reached the delegates.
    runBlocking(ImplAccess::of(*room).delegates.notifyAsync([](RoomDelegate&) {}));
    EXPECT_EQ(log->events(),
              (std::vector<std::string>{"state .disconnected -> .connecting", "state .connecting -> .connected",
                                        "didConnect", "state .connected -> .disconnected", "didDisconnect none"}));
    server->stop();
    leaves.clear();
  }
}

// The publisher's first offer waits for the signal queues to open, so a
// connect with the publisher primary succeeds however short or long the
// negotiation debounce is.
TEST_F(RoomTest, FirstOfferIsNeverLostWhateverTheDebounce) {
  startServer(/*subscriberPrimary=*/false);
  std::atomic<int> offers{0};
  server->setRequestObserver([&offers](const std::string&, const proto::SignalRequest& request) {
    if (request.has_offer()) ++offers;
  });
  const double usual = Transport::negotiationDebounceSeconds();
  for (double debounce : {0.0, 0.2}) {
    SCOPED_TRACE(debounce);
    Transport::setNegotiationDebounceSeconds(debounce);
    const int before = offers.load();
    auto room = Room::create(std::make_shared<EventLog>());
    room->connect(server->url(), token("alice"));
    EXPECT_EQ(room->connectionState(), ConnectionState::connected);
    EXPECT_GE(offers.load(), before + 1);
    room->disconnect();
    ASSERT_TRUE(eventually([&] { return server->identities("lobby").empty(); }));
  }
  Transport::setNegotiationDebounceSeconds(usual);
}

// A bad token and a server that is not there both fail the connect, report
// (disconnected -> connecting -> disconnected) and leave the room clean.
TEST_F(RoomTest, FailedConnectReportsAndCleansUp) {
  startServer(true);
  // A port with nothing listening: the server's, once it has stopped.
  auto gone = test::startTestServer(test::Transport::plain);
  const std::string goneUrl = gone->url();
  gone->stop();
  struct Case {
    std::string name;
    std::string url;
    std::string token;
  };
  const std::vector<Case> cases = {{"bad token", server->url(), "not-a-token"},
                                   {"unreachable", goneUrl, token("alice")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<EventLog>();
    auto room = Room::create(log);
    EXPECT_THROW(room->connect(c.url, c.token), ZentrelError);
    ASSERT_TRUE(eventually([&] { return log->size() >= 3; }));
    const auto events = log->events();
    EXPECT_EQ(events[0], "state .disconnected -> .connecting");
    EXPECT_EQ(events[1], "state .connecting -> .disconnected");
    EXPECT_EQ(events[2].rfind("didFailToConnect ", 0), 0u) << events[2];
    EXPECT_NE(events[2], "didFailToConnect none");
    const auto state = *ImplAccess::of(*room).snapshot();
    EXPECT_EQ(state.connectionState, ConnectionState::disconnected);
    EXPECT_TRUE(state.disconnectError.has_value());
    EXPECT_FALSE(state.sid || state.publisher || state.subscriber || state.url);
    EXPECT_FALSE(ImplAccess::of(*room).publisherDataChannel->isOpen());
  }
}

// Runs a blocking connect on a thread of its own and keeps its outcome.
class ConnectAttempt {
 public:
  ConnectAttempt(std::shared_ptr<Room> room, std::string url, std::string token, ConnectOptions options = {})
      : thread_([this, room, url, token, options] {
          try {
            room->connect(url, token, options);
          } catch (const ZentrelError& error) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = error;
          }
          done_ = true;
        }) {}
  ~ConnectAttempt() { thread_.join(); }
  // None when it connected.
  std::optional<ZentrelError> outcome() {
    EXPECT_TRUE(eventually([&] { return done_.load(); }, 30s)) << "connect never ended";
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::optional<ZentrelError> error_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A disconnect stops a connect wherever it is: waiting for the join, for the
// transports, or anywhere in between. The connect fails with `cancelled`
// (or had already succeeded), and the room ends disconnected and clean, with
// nothing left on the server.
TEST_F(RoomTest, DisconnectStopsAConnectInFlight) {
  struct Case {
    std::string name;
    std::function<void(server::Server&)> prepare;
    // When to disconnect: once this holds, and `delay` later.
    std::function<bool(Room&)> reached;
    std::chrono::milliseconds delay{0};
  };
  auto joined = [](Room& room) { return ImplAccess::of(room).snapshot()->signalJoined; };
  auto connecting = [](Room& room) { return room.connectionState() == ConnectionState::connecting; };
  std::vector<Case> cases = {
      {"waiting for the join", [](server::Server& s) { s.setAnswersJoin(false); },
       [this](Room&) { return !server->identities("lobby").empty(); }},
      {"waiting for the transports", [](server::Server& s) { s.setNegotiates(false); }, joined},
  };
  // Anywhere from the start of connecting on.
  for (int ms : {0, 3, 15, 60, 200}) {
    cases.push_back({"connecting, then " + std::to_string(ms) + " ms", nullptr, connecting,
                     std::chrono::milliseconds(ms)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startServer(true);
    if (c.prepare) c.prepare(*server);
    auto log = std::make_shared<EventLog>();
    auto room = Room::create(log);
    {
      ConnectAttempt attempt(room, server->url(), token("alice"));
      ASSERT_TRUE(eventually([&] { return c.reached(*room); }));
      std::this_thread::sleep_for(c.delay);
      room->disconnect();
      const auto outcome = attempt.outcome();
      if (c.prepare) {
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->type(), ZentrelErrorType::cancelled) << outcome->what();
      } else if (outcome) {
        EXPECT_EQ(outcome->type(), ZentrelErrorType::cancelled) << outcome->what();
      }
    }
    const auto state = *ImplAccess::of(*room).snapshot();
    EXPECT_EQ(state.connectionState, ConnectionState::disconnected);
    EXPECT_FALSE(state.publisher || state.subscriber || state.signalJoined);
    EXPECT_TRUE(eventually([&] { return server->identities("lobby").empty(); }));
    // Events the server sent before the disconnect may still be on their way
    // through the room; let them end before the next case (or the process).
    runBlocking(ImplAccess::of(*room).drainPendingBlocks());
    server->stop();
  }
}

// Without reconnection, a lost signal connection fails a connect whose join
// was answered (with the signal's error, not a transport time-out), and ends
// a connected session as disconnected with that error.
TEST_F(RoomTest, ALostSignalConnectionEndsTheConnectOrTheSession) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "connecting");
    auto options = test::testServerOptions();
    // Short, but not so short that a slow pong on a loaded machine ends
    // the session before the server stops answering.
    options.pingInterval = 1;
    options.pingTimeout = 3;
    server = test::startTestServer(test::Transport::plain, options);
    if (!connected) server->setNegotiates(false);
    auto log = std::make_shared<EventLog>();
    auto room = Room::create(log);
    if (connected) {
      room->connect(server->url(), token("alice"));
      server->setAnswersPings(false);
      ASSERT_TRUE(eventually([&] { return room->connectionState() == ConnectionState::disconnected; }, 20s));
      ASSERT_TRUE(room->disconnectError().has_value());
      EXPECT_EQ(room->disconnectError()->type(), ZentrelErrorType::serverPingTimedOut);
      ASSERT_TRUE(eventually([&] { return log->size() >= 5; }));
      EXPECT_EQ(log->events()[4].rfind("didDisconnect ", 0), 0u) << log->events()[4];
    } else {
      server->setAnswersPings(false);
      try {
        room->connect(server->url(), token("alice"));
        ADD_FAILURE() << "connected without a signal connection";
      } catch (const ZentrelError& error) {
        EXPECT_EQ(error.type(), ZentrelErrorType::serverPingTimedOut) << error.what();
      }
      EXPECT_EQ(room->connectionState(), ConnectionState::disconnected);
      EXPECT_FALSE(ImplAccess::of(*room).snapshot()->publisher);
    }
    server->stop();
  }
}

// A failed primary transport ends a connected session as disconnected with
// the engine's error; the other transport failing leaves it alone. The
// engine's report is fed to the room as a transport delivers it: on loopback
// a real path fails only once ICE consent runs out, half a minute later.
TEST_F(RoomTest, AFailedPrimaryTransportEndsTheSession) {
  for (const bool subscriberPrimary : {true, false}) {
    SCOPED_TRACE(subscriberPrimary ? "subscriber primary" : "publisher primary");
    startServer(subscriberPrimary);
    auto log = std::make_shared<EventLog>();
    auto room = Room::create(log);
    room->connect(server->url(), token("alice"));
    auto& impl = ImplAccess::of(*room);
    const auto state = impl.snapshot();
    ASSERT_EQ(state->isSubscriberPrimary, subscriberPrimary);
    const auto primary = subscriberPrimary ? state->subscriber : state->publisher;
    const auto secondary = subscriberPrimary ? state->publisher : state->subscriber;

    impl.transportDidUpdateState(secondary, rtc::PeerConnectionState::failed);
    runBlocking(impl.drainPendingBlocks());
    EXPECT_EQ(room->connectionState(), ConnectionState::connected);

    impl.transportDidUpdateState(primary, rtc::PeerConnectionState::failed);
    ASSERT_TRUE(eventually([&] { return room->connectionState() == ConnectionState::disconnected; }));
    ASSERT_TRUE(room->disconnectError().has_value());
    EXPECT_EQ(room->disconnectError()->type(), ZentrelErrorType::webRTC);
    ASSERT_TRUE(eventually([&] { return log->size() >= 5; }));
    const auto last = log->events().back();
    EXPECT_EQ(last.rfind("didDisconnect ", 0), 0u) << last;
    EXPECT_NE(last.find("Primary transport failed"), std::string::npos) << last;
    EXPECT_FALSE(impl.snapshot()->publisher);
    room.reset();
    server->stop();
    server.reset();
  }
}

// A late report of an earlier session's end (its signal connection, its
// transport failing) leaves the current session alone.
TEST_F(RoomTest, ALateReportOfAnEarlierSessionLeavesTheCurrentOneAlone) {
  startServer(true);
  auto room = Room::create(nullptr);
  room->connect(server->url(), token("alice"));
  auto& impl = ImplAccess::of(*room);
  const auto earlier = *impl.snapshot();
  room->disconnect();
  room->connect(server->url(), token("alice"));
  const auto current = impl.snapshot()->publisher;
  ASSERT_TRUE(current && current != earlier.publisher);

  impl.transportDidUpdateState(earlier.subscriber, rtc::PeerConnectionState::failed);
  impl.transportDidUpdateState(earlier.publisher, rtc::PeerConnectionState::failed);
  runBlocking(runOn(impl.executor(), impl.signalClientDidUpdateConnectionStateOldStateDisconnectError(
                                         *impl.signalClient, ConnectionState::disconnected,
                                         ConnectionState::connected,
                                         ZentrelError(ZentrelErrorType::network, "earlier session"))));
  // Anything they set off has run by now.
  runBlocking(impl.drainPendingBlocks());
  EXPECT_EQ(room->connectionState(), ConnectionState::connected);
  EXPECT_EQ(impl.snapshot()->publisher, current);
}

// A server message the room does not act on yet reaches a handler of its
// own all the same: logged by name, once per room, and the session goes on.
TEST_F(RoomTest, AServerMessageTheRoomDoesNotActOnIsLoggedByNameOnce) {
  startServer(true);
  test::LogCapture logs;
  auto room = Room::create(nullptr);
  room->connect(server->url(), token("alice"));
  proto::SignalResponse update;
  update.mutable_subscribed_quality_update()->set_track_sid("TR_unknown");
  update.mutable_subscribed_quality_update()->add_subscribed_qualities()->set_enabled(true);
  server->flood("lobby", "alice", update, 3);
  // Handled in order: once the room has this one, it has had the three.
  proto::SignalResponse after;
  after.mutable_room_update()->mutable_room()->set_metadata("after");
  server->flood("lobby", "alice", after, 1);
  ASSERT_TRUE(eventually([&] { return room->metadata() == std::optional<std::string>("after"); }));
  const std::string line = "Not handled: subscribed_quality_update";
  std::size_t seen = 0;
  for (const auto& entry : logs.lines()) seen += entry.find(line) != std::string::npos ? 1 : 0;
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(room->connectionState(), ConnectionState::connected);
}

// Blocking calls refuse the library's own threads with a clear error rather
// than hold them; a room destroyed inside its own delegate call is released
// on the library's threads, without blocking that call.
TEST_F(RoomTest, BlockingCallsAndDestructionInsideCallbacksNeverHoldTheLibrary) {
  startServer(true);
  class Reentrant : public EventLog {
   public:
    void roomParticipantDidConnect(Room& room, const std::shared_ptr<RemoteParticipant>&) override {
      try {
        room.disconnect();
        refusal = "none";
      } catch (const ZentrelError& error) {
        refusal = error.type() == ZentrelErrorType::invalidState ? error.message().value_or("") : "other error";
      }
      keep.reset();  // the last strong reference: the room goes away here
      returned = true;
    }
    std::shared_ptr<Room> keep;
    std::string refusal;
    std::atomic<bool> returned{false};
  };
  auto delegate = std::make_shared<Reentrant>();
  auto room = Room::create(delegate);
  std::weak_ptr<Room> weak = room;
  room->connect(server->url(), token("alice"));
  delegate->keep = room;
  room.reset();
  // Bob's arrival calls alice's delegate, which holds the last reference.
  auto bob = Room::create(nullptr);
  bob->connect(server->url(), token("bob"));
  // The delegate call has the room until it returns.
  ASSERT_TRUE(eventually([&] { return delegate->returned.load(); }));
  EXPECT_EQ(delegate->refusal, blockingOnLibraryThreadMessage);
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(eventually([&] { return server->identities("lobby") == std::vector<std::string>{"bob"}; }, 20s));
  bob->disconnect();

  // The same refusal on a pool thread, outside any room.
  auto onPool = []() -> boost::asio::awaitable<std::string> {
    try {
      blockOn([]() -> boost::asio::awaitable<void> { co_return; }());
      co_return "none";
    } catch (const ZentrelError& error) {
      co_return error.message().value_or("");
    }
  };
  EXPECT_EQ(runBlocking(onPool()), blockingOnLibraryThreadMessage);
}

TEST_F(RoomTest, UrlsThatCannotBeUsedFailToParse) {
  for (const std::string url : {"ftp://127.0.0.1:7880", "wss://", "not a url"}) {
    SCOPED_TRACE(url);
    auto log = std::make_shared<EventLog>();
    auto room = Room::create(log);
    try {
      room->connect(url, "token");
      ADD_FAILURE() << "connect succeeded";
    } catch (const ZentrelError& error) {
      EXPECT_EQ(error.type(), ZentrelErrorType::failedToParseUrl);
    }
    runBlocking(ImplAccess::of(*room).delegates.notifyAsync([](RoomDelegate&) {}));
    EXPECT_TRUE(log->events().empty());
    EXPECT_EQ(room->connectionState(), ConnectionState::disconnected);
    EXPECT_FALSE(room->disconnectError().has_value());
  }
}

// A block queued while connecting runs once connected; one whose remove
// condition holds first (disconnected) is dropped and never runs, even when
// its own condition holds later.
TEST_F(RoomTest, ConditionalExecutionWaitsForItsCondition) {
  startServer(true);
  auto log = std::make_shared<EventLog>();
  std::atomic<int> ranOnConnect{0};
  std::atomic<ConnectionState> stateWhenRun{ConnectionState::disconnected};
  std::atomic<int> ranRemoved{0};
  auto room = Room::create(log);
  auto isConnected = [](const State& s) { return s.connectionState == ConnectionState::connected; };
  auto isConnecting = [](const State& s) { return s.connectionState == ConnectionState::connecting; };
  auto isDisconnected = [](const State& s) { return s.connectionState == ConnectionState::disconnected; };
  log->onConnecting = [&](Room& r) {
    ImplAccess::of(r).execute(isConnected, isDisconnected, [&, weak = std::weak_ptr<Room>(room)] {
      if (auto live = weak.lock()) stateWhenRun = live->connectionState();
      ++ranOnConnect;
    });
  };
  room->connect(server->url(), token("alice"));
  ASSERT_TRUE(eventually([&] { return ranOnConnect.load() == 1; }));
  EXPECT_EQ(stateWhenRun.load(), ConnectionState::connected);
  log->onConnecting = nullptr;

  ImplAccess::of(*room).execute(isConnecting, isDisconnected, [&] { ++ranRemoved; });
  room->disconnect();
  room->connect(server->url(), token("alice"));
  // Barrier: the connect's state changes have been handled by the queue
  // that runs pending blocks.
  runBlocking(ImplAccess::of(*room).drainPendingBlocks());
  EXPECT_EQ(ranRemoved.load(), 0);
  EXPECT_EQ(ranOnConnect.load(), 1);
  room->disconnect();
}

// Data packets of two rooms cross the server: over the receivers'
// subscriber channels when those are primary, otherwise back over their
// publisher channels. The server stamps the sender's identity and delivers
// an addressed packet only to its addressee. A receiver's channels may open
// at its end before the server has them: packets sent then wait.
TEST_F(RoomTest, DataPacketsCrossTheServer) {
  for (bool subscriberPrimary : {false, true}) {
    SCOPED_TRACE(subscriberPrimary ? "subscriber primary" : "publisher primary");
    startServer(subscriberPrimary);
    std::vector<std::shared_ptr<Room>> rooms;
    std::vector<std::shared_ptr<PacketLog>> logs;
    for (const std::string identity : {"alice", "bob", "carol"}) {
      auto room = Room::create();
      room->connect(server->url(), token(identity));
      auto& impl = ImplAccess::of(*room);
      if (subscriberPrimary) impl.publisherShouldNegotiate();
      runBlocking(impl.publisherDataChannel->openCompleter.wait(20.0));
      auto receiving = subscriberPrimary ? impl.subscriberDataChannel : impl.publisherDataChannel;
      runBlocking(receiving->openCompleter.wait(20.0));
      auto log = std::make_shared<PacketLog>();
      receiving->delegates.add(log);
      rooms.push_back(room);
      logs.push_back(log);
    }
    auto& alice = ImplAccess::of(*rooms[0]);

    proto::DataPacket everyone;
    everyone.set_kind(proto::DataPacket::RELIABLE);
    everyone.set_participant_identity("mallory");
    everyone.mutable_user()->set_payload("hello all");
    everyone.mutable_user()->set_participant_identity("mallory");
    runBlocking(alice.publisherDataChannel->send(everyone));

    proto::DataPacket toCarol;
    toCarol.set_kind(proto::DataPacket::LOSSY);
    toCarol.add_destination_identities("carol");
    toCarol.mutable_user()->set_payload("for carol");
    runBlocking(alice.publisherDataChannel->send(toCarol));

    ASSERT_TRUE(eventually([&] { return logs[1]->packets().size() >= 1 && logs[2]->packets().size() >= 2; }, 20s));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(logs[1]->packets().size(), 1u);
    EXPECT_TRUE(logs[0]->packets().empty());
    const auto atBob = logs[1]->packets()[0];
    EXPECT_EQ(atBob.user().payload(), "hello all");
    EXPECT_EQ(atBob.participant_identity(), "alice");
    EXPECT_EQ(atBob.user().participant_identity(), "alice");
    std::set<std::string> atCarol;
    for (const auto& packet : logs[2]->packets()) {
      EXPECT_EQ(packet.participant_identity(), "alice");
      atCarol.insert(packet.user().payload());
    }
    EXPECT_EQ(atCarol, (std::set<std::string>{"hello all", "for carol"}));

    for (auto& room : rooms) room->disconnect();
    server->stop();
  }
}

}  // namespace
}  // namespace zentrel

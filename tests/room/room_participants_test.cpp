// Participants, data and remote procedure calls between rooms on the local
// server: real WebSocket, real peer connections, loopback only.
#include <zentrel/room.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "support/impl_access.h"
#include "room/room_impl.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct Received {
  std::string sender;  // "" when the room did not know the sender
  std::string data;
  std::string topic;
};

// The room events these tests look at, as lines, plus received data.
class Events : public RoomDelegate, public ParticipantDelegate {
 public:
  void roomParticipantDidConnect(Room&, const std::shared_ptr<RemoteParticipant>& p) override {
    add("connect " + p->identity()->stringValue());
  }
  void roomParticipantDidDisconnect(Room&, const std::shared_ptr<RemoteParticipant>& p) override {
    add("disconnect " + p->identity()->stringValue());
  }
  void roomParticipantDidUpdateMetadata(Room&, const std::shared_ptr<Participant>& p, const std::string& v) override {
    add("metadata " + who(p) + " " + v);
  }
  void roomParticipantDidUpdateName(Room&, const std::shared_ptr<Participant>& p, const std::string& v) override {
    add("name " + who(p) + " " + v);
  }
  void roomParticipantDidUpdateAttributes(Room&, const std::shared_ptr<Participant>& p,
                                          const std::map<std::string, std::string>& diff) override {
    std::string line = "attributes " + who(p);
    for (const auto& [k, v] : diff) line += " " + k + "=" + v;
    add(line);
  }
  void roomDidUpdateSpeakingParticipants(Room&, const std::vector<std::shared_ptr<Participant>>& speakers) override {
    std::string line = "speakers";
    for (const auto& p : speakers) line += " " + who(p);
    add(line);
  }
  void roomParticipantDidReceiveDataForTopic(Room&, const std::shared_ptr<RemoteParticipant>& p,
                                             const std::string& data, const std::string& topic) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({p ? p->identity()->stringValue() : "", data, topic});
  }
  void participantDidReceiveDataForTopic(const std::shared_ptr<RemoteParticipant>&, const std::string&,
                                         const std::string&) override {
    ++participantData;
  }

  bool has(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return has(line); }, limit);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::atomic<int> participantData{0};

 private:
  static std::string who(const std::shared_ptr<Participant>& p) {
    auto identity = p->identity();
    return identity ? identity->stringValue() : "?";
  }
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Received> received_;
};

class RoomParticipantsTest : public ::testing::Test {
 protected:
  void start(bool subscriberPrimary = true) {
    auto options = test::testServerOptions();
    options.subscriberPrimary = subscriberPrimary;
    server = test::startTestServer(test::Transport::plain, options);
  }
  struct Member {
    std::shared_ptr<Room> room;
    std::shared_ptr<Events> events;
  };
  Member join(const std::string& identity) {
    Member m{nullptr, std::make_shared<Events>()};
    m.room = Room::create(m.events);
    m.room->connect(server->url(), server->mintToken(identity, "lobby"));
    return m;
  }
  void TearDown() override {
    for (auto& room : rooms) room->disconnect();
    if (server) server->stop();
  }
  Member add(const std::string& identity) {
    auto m = join(identity);
    rooms.push_back(m.room);
    return m;
  }

  std::unique_ptr<server::Server> server;
  std::vector<std::shared_ptr<Room>> rooms;
};

// Joins, updates of name, metadata and attributes, and leaves are seen by
// the others, mirrored on their rooms; the sender's own state follows.
TEST_F(RoomParticipantsTest, ParticipantsSeeEachOtherJoinUpdateAndLeave) {
  start();
  auto alice = add("alice");
  auto bob = add("bob");
  ASSERT_TRUE(alice.events->waitFor("connect bob"));
  EXPECT_TRUE(alice.room->remoteParticipants().contains(ParticipantIdentity("bob")));
  // Bob found alice in the join response: present, not announced.
  EXPECT_TRUE(bob.room->remoteParticipants().contains(ParticipantIdentity("alice")));
  EXPECT_FALSE(bob.events->has("connect alice"));
  EXPECT_EQ(bob.room->allParticipants().size(), 2u);

  auto me = bob.room->localParticipant();
  me->setMetadata("hello");
  me->setName("Bob B.");
  me->setAttributes({{"k", "v"}, {"x", "1"}});
  // Attributes merge on the server; an empty value removes a key.
  me->setAttributes({{"k", "v2"}, {"x", ""}});
  // The server's own updates of bob follow, each with everything applied
  // so far: the local state settles on the last one.
  ASSERT_TRUE(eventually([&] { return me->metadata() == "hello" && me->name() == "Bob B."; }));
  ASSERT_TRUE(alice.events->waitFor("metadata bob hello"));
  ASSERT_TRUE(alice.events->waitFor("name bob Bob B."));
  ASSERT_TRUE(alice.events->waitFor("attributes bob k=v x=1"));
  ASSERT_TRUE(alice.events->waitFor("attributes bob k=v2 x="));
  auto bobAtAlice = alice.room->remoteParticipants().at(ParticipantIdentity("bob"));
  EXPECT_EQ(bobAtAlice->metadata(), "hello");
  EXPECT_EQ(bobAtAlice->attributes(), (std::map<std::string, std::string>{{"k", "v2"}}));
  ASSERT_TRUE(eventually([&] { return me->attributes() == std::map<std::string, std::string>{{"k", "v2"}}; }));

  bob.room->disconnect();
  ASSERT_TRUE(alice.events->waitFor("disconnect bob"));
  EXPECT_FALSE(alice.room->remoteParticipants().contains(ParticipantIdentity("bob")));
  // The leaving participant's state is reset once it is gone.
  EXPECT_TRUE(eventually([&] { return !bobAtAlice->metadata().has_value(); }));
  EXPECT_TRUE(bob.room->remoteParticipants().empty());
}

TEST_F(RoomParticipantsTest, SimulatedSpeakerUpdateReachesTheOthers) {
  start();
  auto alice = add("alice");
  auto bob = add("bob");
  ASSERT_TRUE(alice.events->waitFor("connect bob"));
  bob.room->debugSimulate(SimulateScenario::speakerUpdate(1));
  ASSERT_TRUE(alice.events->waitFor("speakers bob"));
  auto bobAtAlice = alice.room->remoteParticipants().at(ParticipantIdentity("bob"));
  EXPECT_TRUE(bobAtAlice->isSpeaking());
  EXPECT_GT(bobAtAlice->audioLevel(), 0.0f);
  ASSERT_TRUE(alice.events->waitFor("speakers"));
  ASSERT_TRUE(eventually([&] { return !bobAtAlice->isSpeaking() && alice.room->activeSpeakers().empty(); }));
}

// Reliable data arrives complete and in order, lossy data mostly; an
// addressed packet reaches only its addressee; the sender is who the
// server says, whatever the packet claims. Both transport layouts.
TEST_F(RoomParticipantsTest, DataReachesTheRightParticipantsInOrder) {
  for (bool subscriberPrimary : {true, false}) {
    SCOPED_TRACE(subscriberPrimary ? "subscriber primary" : "publisher primary");
    start(subscriberPrimary);
    auto alice = add("alice");
    auto bob = add("bob");
    auto carol = add("carol");
    ASSERT_TRUE(alice.events->waitFor("connect carol"));
    ASSERT_TRUE(bob.events->waitFor("connect carol"));
    auto sender = alice.room->localParticipant();
    bob.room->remoteParticipants().at(ParticipantIdentity("alice"))->addDelegate(bob.events);

    // Ten thousand in one layout; the other shows the same path works.
    const int kReliable = subscriberPrimary ? 10000 : 1000;
    DataPublishOptions reliable;
    reliable.reliable = true;
    reliable.topic = "seq";
    reliable.destinationIdentities = {ParticipantIdentity("bob")};
    // The callback form does not wait between sends (they pipeline), and
    // must still keep the order of the calls.
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    for (int i = 0; i < kReliable; ++i) {
      if (subscriberPrimary) {
        sender->publishData(std::to_string(i), reliable, [&](std::optional<ZentrelError> error) {
          if (error) ++failed;
          ++completed;
        });
      } else {
        sender->publishData(std::to_string(i), reliable);
      }
    }
    DataPublishOptions lossy;
    lossy.topic = "lossy";
    for (int i = 0; i < 200; ++i) sender->publishData("l" + std::to_string(i), lossy);
    DataPublishOptions toCarol;
    toCarol.reliable = true;
    toCarol.topic = "private";
    toCarol.destinationIdentities = {ParticipantIdentity("carol")};
    sender->publishData("for carol", toCarol);

    auto count = [](const Events& e, const std::string& topic) {
      int n = 0;
      for (const auto& r : e.received()) n += r.topic == topic;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return count(*bob.events, "seq") == kReliable; }, 60s)) << count(*bob.events, "seq");
    ASSERT_TRUE(eventually([&] { return count(*carol.events, "private") == 1; }, 20s));
    if (subscriberPrimary) {
      ASSERT_TRUE(eventually([&] { return completed.load() == kReliable; }, 20s));
      EXPECT_EQ(failed.load(), 0);
    }
    int expected = 0;
    for (const auto& r : bob.events->received()) {
      if (r.topic != "seq") continue;
      ASSERT_EQ(r.data, std::to_string(expected)) << "out of order or missing";
      EXPECT_EQ(r.sender, "alice");
      ++expected;
    }
    // Lossy data on loopback: most of it.
    ASSERT_TRUE(eventually([&] { return count(*bob.events, "lossy") >= 100; }, 20s)) << count(*bob.events, "lossy");
    EXPECT_EQ(count(*bob.events, "private"), 0);
    EXPECT_EQ(count(*alice.events, "seq"), 0);
    EXPECT_EQ(count(*carol.events, "seq"), 0);
    EXPECT_GE(count(*carol.events, "lossy"), 1);
    EXPECT_GE(bob.events->participantData.load(), kReliable);

    // A packet that claims another sender is still alice's.
    proto::UserPacket forged;
    forged.set_participant_identity("carol");
    forged.set_payload("forged");
    forged.set_topic("forged");
    test::runBlocking(ImplAccess::of(*alice.room).send(forged, proto::DataPacket::RELIABLE));
    ASSERT_TRUE(eventually([&] { return count(*bob.events, "forged") == 1; }));
    for (const auto& r : bob.events->received()) {
      if (r.topic == "forged") EXPECT_EQ(r.sender, "alice");
    }

    for (auto& room : rooms) room->disconnect();
    rooms.clear();
    server->stop();
  }
}

// An application that stops taking data paces the receiving room: its
// delegates' queue stays at its bound, the data pair's mailbox holds what it
// can and drops the rest, counted; what gets through keeps its order.
TEST_F(RoomParticipantsTest, AStalledApplicationBoundsAFloodOfData) {
  class Stalling : public Events {
   public:
    void roomParticipantDidReceiveDataForTopic(Room& room, const std::shared_ptr<RemoteParticipant>& p,
                                               const std::string& data, const std::string& topic) override {
      std::unique_lock<std::mutex> lock(gate);
      stalled = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
      lock.unlock();
      Events::roomParticipantDidReceiveDataForTopic(room, p, data, topic);
    }
    void release() {
      std::lock_guard<std::mutex> lock(gate);
      open = true;
      changed.notify_all();
    }
    bool awaitStalled() {
      std::unique_lock<std::mutex> lock(gate);
      return changed.wait_for(lock, 20s, [&] { return stalled; });
    }
    std::mutex gate;
    std::condition_variable changed;
    bool stalled = false;
    bool open = false;
  };
  start();
  auto alice = add("alice");
  auto stalling = std::make_shared<Stalling>();
  Member bob{Room::create(stalling), stalling};
  bob.room->connect(server->url(), server->mintToken("bob", "lobby"));
  rooms.push_back(bob.room);
  ASSERT_TRUE(alice.events->waitFor("connect bob"));
  ASSERT_TRUE(eventually([&] { return bob.room->connectionState() == ConnectionState::connected; }));

  auto& impl = ImplAccess::of(*bob.room);
  auto pairCounters = [&] {
    auto a = impl.subscriberDataChannel->receiveCounters();
    const auto b = impl.publisherDataChannel->receiveCounters();
    a.delivered += b.delivered;
    a.dropped += b.dropped;
    a.waiting.count += b.waiting.count;
    return a;
  };
  const std::size_t bound = MulticastDelegate<RoomDelegate>::defaultCapacity;
  const int sent = static_cast<int>(DataChannelPair::receiveQueuePacketLimit + bound) + 1500;
  DataPublishOptions options;
  options.reliable = true;
  options.topic = "flood";
  std::atomic<int> completed{0};
  for (int i = 0; i < sent; ++i) {
    alice.room->localParticipant()->publishData(std::to_string(i), options,
                                                [&](std::optional<ZentrelError>) { ++completed; });
  }
  ASSERT_TRUE(eventually([&] { return completed.load() == sent; }, 60s));
  ASSERT_TRUE(stalling->awaitStalled());
  // Everything sent has reached bob's room: waiting, handed on, or dropped.
  ASSERT_TRUE(eventually([&] {
    const auto c = pairCounters();
    return c.delivered + c.dropped + c.waiting.count == static_cast<std::uint64_t>(sent);
  }, 60s));
  const auto stuck = pairCounters();
  EXPECT_GT(stuck.dropped, 0u);
  EXPECT_LE(stuck.waiting.count, DataChannelPair::receiveQueuePacketLimit);
  // The delegates' queue holds its bound, plus the few events that never
  // wait (none is expected here).
  EXPECT_LE(impl.delegates.counters().highWaterCost, bound + 4);

  stalling->release();
  const std::uint64_t through = static_cast<std::uint64_t>(sent) - stuck.dropped;
  ASSERT_TRUE(eventually([&] { return bob.events->received().size() == through; }, 60s))
      << bob.events->received().size() << " of " << through;
  int previous = -1;
  for (const auto& r : bob.events->received()) {
    const int n = std::stoi(r.data);
    ASSERT_GT(n, previous) << "out of order";
    previous = n;
  }
}

// The sender of user data is the identity the server stamps on the packet,
// not the one the packet's author wrote inside it. Fed to the room directly:
// through the server both would say the same.
TEST_F(RoomParticipantsTest, ReceivedDataIsNamedByTheOuterIdentity) {
  start();
  auto bob = add("bob");
  auto alice = add("alice");
  auto carol = add("carol");
  ASSERT_TRUE(bob.events->waitFor("connect alice"));
  ASSERT_TRUE(bob.events->waitFor("connect carol"));
  struct Case {
    const char* outer;
    const char* inner;
    const char* expected;  // "" for a sender the room does not know
  };
  const Case cases[] = {
      {"alice", "carol", "alice"},
      {"carol", "alice", "carol"},
      {"", "alice", "alice"},  // no outer identity: the inner one is all there is
      {"mallory", "alice", ""},
  };
  auto& impl = ImplAccess::of(*bob.room);
  for (const Case& c : cases) {
    proto::DataPacket packet;
    packet.set_participant_identity(c.outer);
    packet.mutable_user()->set_participant_identity(c.inner);
    packet.mutable_user()->set_payload(std::string(c.outer) + "/" + c.inner);
    packet.mutable_user()->set_topic("direct");
    test::runBlocking(impl.dataChannelDidReceiveSharedDataPacket(
        *impl.subscriberDataChannel, std::make_shared<const proto::DataPacket>(std::move(packet))));
  }
  auto direct = [&] {
    std::vector<Received> out;
    for (const auto& r : bob.events->received()) {
      if (r.topic == "direct") out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return direct().size() == std::size(cases); }));
  const auto received = direct();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(received[i].data, std::string(cases[i].outer) + "/" + cases[i].inner);
    EXPECT_EQ(received[i].sender, cases[i].expected) << received[i].data;
  }
}

// Data sent at once after connecting is not refused while the channels
// still open, in either layout.
TEST_F(RoomParticipantsTest, DataSentRightAfterConnectingArrives) {
  for (bool subscriberPrimary : {false, true}) {
    SCOPED_TRACE(subscriberPrimary ? "subscriber primary" : "publisher primary");
    start(subscriberPrimary);
    auto bob = add("bob");
    auto alice = add("alice");
    DataPublishOptions options;
    options.reliable = true;
    options.topic = "first";
    alice.room->localParticipant()->publishData("right away", options);
    ASSERT_TRUE(eventually([&] { return !bob.events->received().empty(); }, 20s));
    EXPECT_EQ(bob.events->received().front().data, "right away");
    for (auto& room : rooms) room->disconnect();
    rooms.clear();
    server->stop();
  }
}

// Calls between rooms through the server: success, every error the caller
// can meet, and a call whose callee leaves ends at once.
TEST_F(RoomParticipantsTest, RemoteProcedureCalls) {
  start();
  auto alice = add("alice");
  auto bob = add("bob");
  ASSERT_TRUE(alice.events->waitFor("connect bob"));
  auto caller = alice.room->localParticipant();
  auto callee = bob.room->localParticipant();
  std::mutex mutex;
  std::condition_variable release;
  bool released = false;
  std::atomic<int> slowCalls{0};
  callee->registerRpcMethod("echo", [](const RpcInvocationData& data) {
    return data.callerIdentity.stringValue() + ":" + data.payload;
  });
  callee->registerRpcMethod("fail", [](const RpcInvocationData&) -> std::string { throw std::runtime_error("boom"); });
  callee->registerRpcMethod("custom", [](const RpcInvocationData&) -> std::string { throw RpcError(2000, "x", "d"); });
  callee->registerRpcMethod("length", [](const RpcInvocationData& data) { return std::to_string(data.payload.size()); });
  callee->registerRpcMethod("huge", [](const RpcInvocationData&) { return std::string(15361, 'h'); });
  callee->registerRpcMethod("slow", [&](const RpcInvocationData&) {
    ++slowCalls;
    std::unique_lock<std::mutex> lock(mutex);
    release.wait_for(lock, 20s, [&] { return released; });
    return std::string("late");
  });

  EXPECT_EQ(caller->performRpc("bob", "echo", "hi"), "alice:hi");
  EXPECT_EQ(caller->performRpc("bob", "length", std::string(15360, 'e')), "15360");

  auto codeOf = [&](const std::string& method, const std::string& payload, double timeout) {
    try {
      caller->performRpc("bob", method, payload, timeout);
    } catch (const RpcError& error) {
      return error;
    }
    return RpcError(0, "no error");
  };
  EXPECT_EQ(codeOf("nope", "", 10).code(), 1400);
  EXPECT_EQ(codeOf("fail", "", 10).code(), 1500);
  EXPECT_EQ(codeOf("custom", "", 10), RpcError(2000, "x", "d"));
  EXPECT_EQ(codeOf("huge", "", 10).code(), 1504);
  // Multi-byte characters count by their bytes: 7681 two-byte letters.
  std::string tooLong;
  for (int i = 0; i < 7681; ++i) tooLong += "é";
  EXPECT_EQ(codeOf("echo", tooLong, 10).code(), 1402);
  // Acknowledged, but the answer comes after the caller stopped waiting.
  EXPECT_EQ(codeOf("slow", "", 3).code(), 1501);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  release.notify_all();

  // Bob leaves while a call to him is pending: it ends now, not in 30 s.
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = false;
  }
  std::atomic<int> code{0};
  std::atomic<bool> done{false};
  caller->performRpc("bob", "slow", "", 30, [&](std::optional<std::string>, std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const RpcError& e) {
      code = e.code();
    } catch (...) {
      code = -1;
    }
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return slowCalls.load() == 2; }));  // bob is in the handler
  const auto leftAt = std::chrono::steady_clock::now();
  std::thread leaver([&] { bob.room->disconnect(); });
  ASSERT_TRUE(eventually([&] { return done.load(); }, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - leftAt, 10s);
  EXPECT_EQ(code.load(), 1503);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  release.notify_all();
  leaver.join();
}

}  // namespace
}  // namespace zentrel

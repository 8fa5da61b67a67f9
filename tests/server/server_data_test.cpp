#include "server/server.h"
#include "support/impl_access.h"

#include <gtest/gtest.h>
#include <zentrel/room.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/test_support.h"
#include "room/room_impl.h"
#include "packet_log.h"
#include "server/request_limits.h"
#include "test_server.h"

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::PacketLog;
using test::runBlocking;

// What a packet carries, in one word for comparisons.
std::string describe(const proto::DataPacket& packet) {
  switch (packet.value_case()) {
    case proto::DataPacket::kRpcRequest:
      return "request " + packet.rpc_request().id();
    case proto::DataPacket::kRpcAck:
      return "ack " + packet.rpc_ack().request_id();
    case proto::DataPacket::kRpcResponse:
      return "response " + packet.rpc_response().request_id();
    case proto::DataPacket::kUser:
      return "user " + packet.user().payload();
    default:
      return "other";
  }
}

std::vector<std::string> describeAll(const std::vector<proto::DataPacket>& packets) {
  std::vector<std::string> out;
  for (const auto& packet : packets) out.push_back(describe(packet));
  return out;
}

struct Member {
  std::shared_ptr<Room> room;
  std::shared_ptr<PacketLog> log;
};

// A participant of `room` whose data channels are open both ways, with the
// packets it receives logged.
Member joinWithOpenChannels(const server::Server& server, const std::string& identity, const std::string& room) {
  auto joined = Room::create();
  joined->connect(server.url(), server.mintToken(identity, room));
  auto& impl = ImplAccess::of(*joined);
  // The subscriber is primary here: the publisher connects once asked to.
  impl.publisherShouldNegotiate();
  runBlocking(impl.publisherDataChannel->openCompleter.wait(20.0));
  runBlocking(impl.subscriberDataChannel->openCompleter.wait(20.0));
  auto log = std::make_shared<PacketLog>();
  impl.subscriberDataChannel->delegates.add(log);
  return {joined, log};
}

// Remote procedure call packets reach only the identities they name, as
// coming from their real sender; without a destination they reach nobody.
// A participant's speaker packet reaches nobody.
TEST(ServerDataTest, RpcPacketsReachOnlyTheirDestination) {
  auto server = test::startTestServer(test::Transport::plain);
  std::vector<Member> members;
  for (const std::string identity : {"alice", "bob", "carol"}) {
    members.push_back(joinWithOpenChannels(*server, identity, "lobby"));
  }
  auto& alice = ImplAccess::of(*members[0].room);
  auto send = [&](proto::DataPacket packet) {
    packet.set_kind(proto::DataPacket::RELIABLE);
    runBlocking(alice.publisherDataChannel->send(packet));
  };

  proto::DataPacket request;
  request.set_participant_identity("carol");  // a lie the server replaces
  request.add_destination_identities("bob");
  request.mutable_rpc_request()->set_id("1");
  request.mutable_rpc_request()->set_method("greet");
  request.mutable_rpc_request()->set_version(1);
  send(request);

  proto::DataPacket ack;
  ack.add_destination_identities("carol");
  ack.mutable_rpc_ack()->set_request_id("2");
  send(ack);

  // Without a destination: never broadcast.
  proto::DataPacket strayRequest;
  strayRequest.mutable_rpc_request()->set_id("3");
  send(strayRequest);
  proto::DataPacket strayAck;
  strayAck.mutable_rpc_ack()->set_request_id("4");
  send(strayAck);
  proto::DataPacket strayResponse;
  strayResponse.mutable_rpc_response()->set_request_id("5");
  strayResponse.mutable_rpc_response()->set_payload("x");
  send(strayResponse);

  // Speaker updates are the server's to send, never a participant's.
  proto::DataPacket speaker;
  speaker.mutable_speaker()->add_speakers()->set_sid("PA_someone");
  send(speaker);

  proto::DataPacket response;
  response.add_destination_identities("bob");
  response.add_destination_identities("nobody");
  response.mutable_rpc_response()->set_request_id("6");
  response.mutable_rpc_response()->set_payload("done");
  send(response);

  // The reliable channel keeps the order: once this arrives, everything
  // sent before it has arrived too.
  proto::DataPacket fence;
  fence.mutable_user()->set_payload("fence");
  send(fence);

  auto& bob = *members[1].log;
  auto& carol = *members[2].log;
  ASSERT_TRUE(eventually([&] { return !bob.packets().empty() && describe(bob.packets().back()) == "user fence"; }, 20s));
  ASSERT_TRUE(
      eventually([&] { return !carol.packets().empty() && describe(carol.packets().back()) == "user fence"; }, 20s));
  EXPECT_EQ(describeAll(bob.packets()), (std::vector<std::string>{"request 1", "response 6", "user fence"}));
  EXPECT_EQ(describeAll(carol.packets()), (std::vector<std::string>{"ack 2", "user fence"}));
  for (const auto& packet : bob.packets()) EXPECT_EQ(packet.participant_identity(), "alice");
  for (const auto& packet : carol.packets()) EXPECT_EQ(packet.participant_identity(), "alice");
  EXPECT_EQ(bob.packets()[0].rpc_request().method(), "greet");
  EXPECT_EQ(bob.packets()[1].rpc_response().payload(), "done");
  // Nothing comes back to its sender.
  for (const auto& packet : members[0].log->packets()) EXPECT_NE(packet.participant_identity(), "alice");

  for (auto& member : members) member.room->disconnect();
  server->stop();
}

// What the server relays is bounded: a packet whose stamped form is just
// the largest message every data channel takes arrives; one that only the
// stamp takes past it, and a call whose payload is past the calls' limit,
// reach nobody.
TEST(ServerDataTest, PacketsPastTheRelayLimitsReachNobody) {
  auto server = test::startTestServer(test::Transport::plain);
  Member alice = joinWithOpenChannels(*server, "alice", "lobby");
  Member bob = joinWithOpenChannels(*server, "bob", "lobby");
  auto& aliceImpl = ImplAccess::of(*alice.room);
  auto send = [&](proto::DataPacket packet) {
    packet.set_kind(proto::DataPacket::RELIABLE);
    runBlocking(aliceImpl.publisherDataChannel->send(packet));
  };
  const std::string aliceSid = alice.room->localParticipant()->sid()->stringValue();
  auto stamped = [&](proto::DataPacket packet) {
    packet.set_participant_identity("alice");
    packet.mutable_user()->set_participant_identity("alice");
    packet.mutable_user()->set_participant_sid(aliceSid);
    return packet;
  };
  // A user packet whose stamped form is `size` bytes long.
  auto userPacket = [&](std::size_t size, bool sentStamped) {
    proto::DataPacket packet;
    packet.mutable_user()->set_payload(std::string(size - 100, 'u'));
    while (stamped(packet).ByteSizeLong() < size) packet.mutable_user()->mutable_payload()->push_back('u');
    EXPECT_EQ(stamped(packet).ByteSizeLong(), size);
    return sentStamped ? stamped(packet) : packet;
  };
  auto call = [](const std::string& id, std::size_t payloadBytes) {
    proto::DataPacket packet;
    packet.add_destination_identities("bob");
    packet.mutable_rpc_request()->set_id(id);
    packet.mutable_rpc_request()->set_method("m");
    packet.mutable_rpc_request()->set_payload(std::string(payloadBytes, 'p'));
    packet.mutable_rpc_request()->set_version(1);
    return packet;
  };

  send(userPacket(server::kMaxDataPacketBytes, true));
  const proto::DataPacket stampedPastIt = userPacket(server::kMaxDataPacketBytes + 1, false);
  ASSERT_LE(stampedPastIt.ByteSizeLong(), server::kMaxDataPacketBytes);  // the sender's channel takes it
  send(stampedPastIt);
  send(call("at-limit", server::kMaxRpcPayloadBytes));
  send(call("past-limit", server::kMaxRpcPayloadBytes + 1));
  proto::DataPacket fence;
  fence.mutable_user()->set_payload("fence");
  send(fence);

  ASSERT_TRUE(eventually(
      [&] { return !bob.log->packets().empty() && describe(bob.log->packets().back()) == "user fence"; }, 20s));
  const auto received = bob.log->packets();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].ByteSizeLong(), server::kMaxDataPacketBytes);
  EXPECT_EQ(describe(received[1]), "request at-limit");

  alice.room->disconnect();
  bob.room->disconnect();
  server->stop();
}

}  // namespace
}  // namespace zentrel

// Prints, for two rooms exchanging data through the in-process local server
// on loopback:
//  - user-data messages per second and megabytes per second, reliable, for
//    100-byte and 15 KiB payloads (sender to receiver, as the receiver's
//    room reports them), each send awaited before the next;
//  - 100-byte messages per second sent without waiting between sends (the
//    completion form, which pipelines), next to the same packets handed
//    straight to the sender's publisher data channel, the raw channel under
//    the room, in the same run;
//  - the round-trip time of remote procedure calls (median, 99th
//    percentile) next to a raw round trip of user data (one packet there,
//    one back) measured in the same run.
#include <zentrel/room.h>

#include "session/data_channel_pair.h"
#include "support/impl_access.h"
#include "room/room_impl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench_result.h"
#include "bench_server.h"
#include "bench_stats.h"

namespace {

using zentrel::bench::Clock;
using zentrel::bench::percentile;

class Counter : public zentrel::RoomDelegate {
 public:
  void roomParticipantDidReceiveDataForTopic(zentrel::Room&, const std::shared_ptr<zentrel::RemoteParticipant>&,
                                             const std::string& data, const std::string& topic) override {
    if (topic == "ping" && onPing) {
      onPing(data);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (topic == "pong") {
      pongs.push_back(data);
    } else {
      ++count;
      bytes += data.size();
    }
    changed.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    count = 0;
    bytes = 0;
  }
  // Waits (up to two minutes) until `messages` have arrived; false if not.
  bool waitForCount(long messages) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(120), [&] { return count >= messages; });
  }
  std::function<void(const std::string&)> onPing;
  std::mutex mutex;
  std::condition_variable changed;
  long count = 0;
  long bytes = 0;
  std::vector<std::string> pongs;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  auto server = zentrel::bench::startBenchServer();

  auto senderEvents = std::make_shared<Counter>();
  auto receiverEvents = std::make_shared<Counter>();
  auto sender = zentrel::Room::create(senderEvents);
  auto receiver = zentrel::Room::create(receiverEvents);
  sender->connect(server->url(), server->mintToken("sender", "bench"));
  receiver->connect(server->url(), server->mintToken("receiver", "bench"));
  auto local = sender->localParticipant();

  // Warm-up: negotiates the publishers and opens the channels.
  zentrel::DataPublishOptions warm;
  warm.reliable = true;
  warm.topic = "warm-up";
  local->publishData("x", warm);
  receiver->localParticipant()->publishData("x", warm);

  for (const std::size_t size : {std::size_t{100}, std::size_t{15 * 1024}}) {
    const long messages = size < 1000 ? 20000 : 3000;
    receiverEvents->reset();
    zentrel::DataPublishOptions reliable;
    reliable.reliable = true;
    reliable.topic = "bulk";
    const std::string payload(size, 'z');
    const auto start = Clock::now();
    for (long i = 0; i < messages; ++i) local->publishData(payload, reliable);
    const bool all = receiverEvents->waitForCount(messages);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("room_data: %zu-byte payloads, reliable: %ld of %ld messages in %.2f s: %.0f messages/s, %.2f MB/s%s\n",
                size, receiverEvents->count, messages, seconds, receiverEvents->count / seconds,
                receiverEvents->bytes / seconds / 1e6, all ? "" : " (incomplete)");
    if (size < 1000) {
      zentrel::bench::reportResult("room_data", {"reliable 100-byte payloads", receiverEvents->count / seconds,
                                                 "messages/s"});
    } else {
      zentrel::bench::reportResult("room_data", {"reliable 15 KiB payloads", receiverEvents->bytes / seconds / 1e6,
                                                 "MB/s"});
    }
  }

  // Pipelined: every send issued at once, then the receiver counted, for the
  // room path and for the raw channel under it.
  auto pipelined = [&](bool raw) {
    const long messages = 40000;
    receiverEvents->reset();
    zentrel::DataPublishOptions reliable;
    reliable.reliable = true;
    reliable.topic = "bulk";
    const std::string payload(100, 'p');
    zentrel::proto::DataPacket packet;
    packet.set_kind(zentrel::proto::DataPacket::RELIABLE);
    packet.set_participant_identity("sender");
    packet.mutable_user()->set_participant_identity("sender");
    packet.mutable_user()->set_payload(payload);
    packet.mutable_user()->set_topic("bulk");
    auto channel = zentrel::ImplAccess::of(*sender).publisherDataChannel;
    std::atomic<long> failed{0};
    const auto start = Clock::now();
    for (long i = 0; i < messages; ++i) {
      if (raw) {
        channel->enqueue(packet, [&failed](std::exception_ptr error) {
          if (error) ++failed;
        });
      } else {
        local->publishData(payload, reliable, [&failed](std::optional<zentrel::ZentrelError> error) {
          if (error) ++failed;
        });
      }
    }
    const bool all = receiverEvents->waitForCount(messages);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = receiverEvents->count / seconds;
    std::printf("room_data: 100-byte payloads, pipelined, %s: %ld of %ld messages in %.2f s: %.0f messages/s%s%s\n",
                raw ? "raw channel" : "room path", receiverEvents->count, messages, seconds, rate,
                all ? "" : " (incomplete)", failed.load() ? " (some sends failed)" : "");
    return rate;
  };
  const double rawRate = pipelined(true);
  const double roomRate = pipelined(false);
  zentrel::bench::reportResult("room_data", {"reliable 100-byte payloads, pipelined", roomRate, "messages/s"},
                               zentrel::bench::Measure{"publisher data channel directly", rawRate, "messages/s"});

  // Raw round trip: the receiver answers a "ping" with a "pong".
  auto echo = receiver->localParticipant();
  receiverEvents->onPing = [echo](const std::string& data) {
    zentrel::DataPublishOptions back;
    back.reliable = true;
    back.topic = "pong";
    back.destinationIdentities = {zentrel::ParticipantIdentity("sender")};
    echo->publishData(data, back, [](std::optional<zentrel::ZentrelError>) {});
  };
  receiver->registerRpcMethod("echo", [](const zentrel::RpcInvocationData& call) { return call.payload; });

  constexpr int rounds = 300;
  std::vector<double> raw, rpc;
  zentrel::DataPublishOptions ping;
  ping.reliable = true;
  ping.topic = "ping";
  ping.destinationIdentities = {zentrel::ParticipantIdentity("receiver")};
  for (int i = 0; i < rounds; ++i) {
    const std::string id = std::to_string(i);
    auto start = Clock::now();
    local->publishData(id, ping);
    {
      std::unique_lock<std::mutex> lock(senderEvents->mutex);
      senderEvents->changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::find(senderEvents->pongs.begin(), senderEvents->pongs.end(), id) != senderEvents->pongs.end();
      });
    }
    raw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());

    start = Clock::now();
    local->performRpc("receiver", "echo", id, 10.0);
    rpc.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("room_data: round trip over %d rounds: rpc median %.2f ms, p99 %.2f ms; raw data median %.2f ms, p99 %.2f ms; rpc/raw median %.2f\n",
              rounds, percentile(rpc, 0.5), percentile(rpc, 0.99), percentile(raw, 0.5), percentile(raw, 0.99),
              percentile(rpc, 0.5) / percentile(raw, 0.5));
  zentrel::bench::reportResult("room_data", {"rpc round trip, median", percentile(rpc, 0.5), "ms"},
                               zentrel::bench::Measure{"raw data round trip, median", percentile(raw, 0.5), "ms"});
  zentrel::bench::reportResult("room_data", {"rpc round trip, p99", percentile(rpc, 0.99), "ms"},
                               zentrel::bench::Measure{"raw data round trip, p99", percentile(raw, 0.99), "ms"});

  sender->disconnect();
  receiver->disconnect();
  server->stop();
  return 0;
}

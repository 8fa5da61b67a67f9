// Figures of the webrtcbin engine and the room's transport layer, measured
// in one run on loopback: data channel pair throughput next to the raw
// engine channel, lossy delivery, time to open, memory per connected pair.

#include "bench_result.h"
#include "common/ignored_events.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"
#include "protocol/signal_codec.h"
#include "session/data_channel_pair.h"
#include "session/transport.h"
#include "support/task.h"

#include <zentrel/logging.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every payload is exactly 15,360 bytes, so a run of 3000 packets moves 46,080,000 payload bytes.
constexpr std::size_t kPacketBytes = 15 * 1024;
// Checked with `>` before each raw send, so the buffer may pass 2 MiB by up to one packet.
constexpr std::uint64_t kWindow = 2 * 1024 * 1024;

// Runs the coroutine on a fresh strand while the calling thread waits. An exception thrown inside
// it comes out of `get()`. A timeout only ends the wait: the coroutine is not cancelled, so
// whatever it refers to may still be in use.
template <class T>
T block(awaitable<T> body) {
  auto future = boost::asio::co_spawn(Executors::makeStrand(), std::move(body), boost::asio::use_future);
  if (future.wait_for(120s) != std::future_status::ready) throw std::runtime_error("timed out");
  return future.get();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Resident memory of this process from Linux's procfs. `substr(6)` cuts off "VmRSS:", and `stol`
// skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line
// the result is 0.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Counts what arrives, at the packet level or the raw message level.
class Counter : public DataChannelDelegate, public rtc::DataChannelDelegate {
 public:
  void dataChannelDidReceiveDataPacket(DataChannelPair&, const proto::DataPacket& packet) override {
    // Counts the user payload and not the protobuf envelope around it, so the pair's rate is
    // comparable with the raw channel's, whose messages are the bare payload.
    add(packet.user().payload().size());
  }
  void dataChannelDidReceiveMessageWithBuffer(rtc::DataChannel&, const rtc::DataBuffer& buffer) override {
    add(buffer.data.size());
  }
  void dataChannelDidChangeBufferedAmount(rtc::DataChannel&, std::uint64_t) override {
    // Notifying under the mutex keeps the wake-up from falling between the sender's check of the
    // buffered amount and its wait in rawThroughput.
    std::lock_guard<std::mutex> lock(mutex);
    drained.notify_all();
  }
  void add(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    ++messages;
    bytes += size;
    // The time of the latest arrival ends the measured interval, so the polling and idle time in
    // waitForArrivals never enter a rate.
    last = Clock::now();
  }
  std::mutex mutex;
  std::condition_variable drained;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
  Clock::time_point last;
};

// One end of a Connection. It passes its transport's ICE candidates straight to the other end,
// which stands in for a signalling server, and binds channels opened by the remote side to its own
// pair.
class Side : public test::IgnoredTransportEvents {
 public:
  std::shared_ptr<Transport> transport;
  // Weak, because each side points at the other and two strong pointers would keep both alive
  // forever.
  std::weak_ptr<Side> peer;
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  // Must stay declared after `counter`: members are initialized in declaration order and this
  // initializer uses it.
  std::shared_ptr<DataChannelPair> pair = DataChannelPair::create(counter);
  // Guards `remoteChannels`, which the transport's callback fills and rawThroughput reads from the
  // main thread.
  std::mutex mutex;
  std::vector<std::shared_ptr<rtc::DataChannel>> remoteChannels;
  const Executor strand = Executors::makeStrand();

  void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>&, const IceCandidate& candidate) override {
    auto other = peer.lock();
    if (!other) return;
    // The lambda captures nothing and takes its values as parameters, because parameters are
    // copied into the coroutine frame. Captures would vanish with the lambda object when this
    // callback returns, while the coroutine may still be running.
    auto deliver = [](std::shared_ptr<Side> to, IceCandidate candidate) -> awaitable<void> {
      co_await to->transport->addIceCandidate(candidate);
    };
    spawnTaskOn(strand, deliver(other, candidate));
  }
  void transportDidOpenDataChannel(const std::shared_ptr<Transport>&,
                                   std::shared_ptr<rtc::DataChannel> channel) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      remoteChannels.push_back(channel);
    }
    // Only the answering side learns of its channels here; the publisher gives its own two to its
    // pair in open(). Other labels are recorded but bound to nothing.
    if (channel->label() == "_reliable") pair->setReliable(channel);
    if (channel->label() == "_lossy") pair->setLossy(channel);
  }
};

// A publisher-role and a subscriber-role transport, answered in memory.
struct Connection {
  std::shared_ptr<Side> publisher = std::make_shared<Side>();
  std::shared_ptr<Side> subscriber = std::make_shared<Side>();
  // The publisher's ends of the channels, kept so that rawThroughput can send on one without going
  // through the pair.
  std::shared_ptr<rtc::DataChannel> reliable;
  std::shared_ptr<rtc::DataChannel> lossy;

  // Builds both transports and waits until both pairs are open.
  awaitable<void> open() {
    rtc::Configuration configuration;
    // The sides are linked before either transport exists, so even the first candidate finds its
    // destination.
    publisher->peer = subscriber;
    subscriber->peer = publisher;
    publisher->transport = co_await Transport::create(configuration, proto::PUBLISHER, true, publisher);
    subscriber->transport = co_await Transport::create(configuration, proto::SUBSCRIBER, false, subscriber);
    std::weak_ptr<Side> weakSubscriber = subscriber;
    std::weak_ptr<Side> weakPublisher = publisher;
    // The handler is stored in the publisher's transport, which the publisher's Side owns. Strong
    // captures would close an ownership cycle, so it locks weak pointers when an offer comes.
    publisher->transport->setOnOffer([weakSubscriber, weakPublisher](SessionDescription offer) -> awaitable<void> {
      auto answer = [](std::shared_ptr<Side> s, std::shared_ptr<Side> p, SessionDescription offer) -> awaitable<void> {
        // The order is fixed by offer/answer negotiation: the subscriber needs the offer before it
        // can create an answer, and applies that answer locally before the publisher receives it.
        co_await s->transport->setRemoteDescription(offer);
        SessionDescription reply = co_await s->transport->createAnswer();
        co_await s->transport->setLocalDescription(reply);
        co_await p->transport->setRemoteDescription(reply);
      };
      auto s = weakSubscriber.lock();
      auto p = weakPublisher.lock();
      // Spawned as a separate task, so the offer handler finishes without waiting for the whole
      // exchange.
      if (s && p) spawnTask(answer(s, p, offer));
      co_return;
    });
    rtc::DataChannelConfiguration lossyConfiguration;
    // With no retransmissions a lost message stays lost, which is what lossyDelivery counts.
    lossyConfiguration.maxRetransmits = 0;
    reliable = co_await publisher->transport->dataChannel("_reliable", {});
    lossy = co_await publisher->transport->dataChannel("_lossy", lossyConfiguration);
    publisher->pair->setReliable(reliable);
    publisher->pair->setLossy(lossy);
    // Comes after both channels are created and bound, so that the negotiation covers them.
    publisher->transport->scheduleNegotiation();
    co_await publisher->pair->openCompleter.wait(30.0);
    // Both ends are awaited, since one end being open does not show that the other is ready to
    // count arrivals.
    co_await subscriber->pair->openCompleter.wait(30.0);
  }

  awaitable<void> close() {
    publisher->pair->reset();
    subscriber->pair->reset();
    co_await publisher->transport->close();
    co_await subscriber->transport->close();
  }
};

proto::DataPacket packet(proto::DataPacket::Kind kind) {
  proto::DataPacket p;
  p.set_kind(kind);
  p.mutable_user()->set_payload(std::string(kPacketBytes, 'b'));
  return p;
}

// Waits until `count` messages arrived or nothing arrived for `idle`.
void waitForArrivals(Counter& counter, std::uint64_t count, Clock::duration idle) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      if (counter.messages >= count) return;
      // The idle limit applies only once something has arrived, so a slow first message is not
      // mistaken for the end of the stream.
      if (counter.messages > 0 && Clock::now() - counter.last > idle) return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

double pairThroughput(int packets) {
  Connection c;
  block(c.open());
  const auto p = packet(proto::DataPacket::RELIABLE);
  const auto start = Clock::now();
  // The coroutine reaches `c`, `p` and `packets` through the closure's references, so `sendAll`
  // must be a named object that outlives it; block() holds this frame until sending is over.
  auto sendAll = [&]() -> awaitable<void> {
    for (int i = 0; i < packets; ++i) co_await c.publisher->pair->send(p);
  };
  block(sendAll());
  waitForArrivals(*c.subscriber->counter, packets, 10s);
  double rate;
  {
    std::lock_guard<std::mutex> lock(c.subscriber->counter->mutex);
    // Runs from the first send to the last arrival, in decimal megabytes: 46,080,000 bytes in 0.5
    // s gives 92.16 MB/s.
    rate = c.subscriber->counter->bytes / seconds(c.subscriber->counter->last - start) / 1e6;
  }
  block(c.close());
  return rate;
}

double rawThroughput(int packets) {
  Connection c;
  block(c.open());
  // The raw channels: no pair, the same 2 MiB window kept with the engine's
  // own buffered amount.
  auto counter = std::make_shared<Counter>();
  std::shared_ptr<rtc::DataChannel> remote;
  {
    std::lock_guard<std::mutex> lock(c.subscriber->mutex);
    for (const auto& channel : c.subscriber->remoteChannels) {
      if (channel->label() == "_reliable") remote = channel;
    }
  }
  // One counter serves both ends: the receiving end reports messages to it and the sending end its
  // buffered amount, so counting and back-pressure share one mutex.
  remote->setDelegate(counter);
  c.reliable->setDelegate(counter);
  const std::string bytes(kPacketBytes, 'b');
  const auto start = Clock::now();
  for (int i = 0; i < packets; ++i) {
    {
      std::unique_lock<std::mutex> lock(counter->mutex);
      while (c.reliable->bufferedAmount() > kWindow) counter->drained.wait_for(lock, 1ms);
    }
    c.reliable->sendData(rtc::DataBuffer{bytes, true});
  }
  waitForArrivals(*counter, packets, 10s);
  double rate;
  {
    std::lock_guard<std::mutex> lock(counter->mutex);
    rate = counter->bytes / seconds(counter->last - start) / 1e6;
  }
  block(c.close());
  return rate;
}

double lossyDelivery(int packets) {
  Connection c;
  block(c.open());
  const auto p = packet(proto::DataPacket::LOSSY);
  auto sendAll = [&]() -> awaitable<void> {
    for (int i = 0; i < packets; ++i) co_await c.publisher->pair->send(p);
  };
  block(sendAll());
  // Losses may keep the count from ever being reached, so normally the two idle seconds end this
  // wait. 1900 arrivals out of 2000 give 0.95.
  waitForArrivals(*c.subscriber->counter, packets, 2s);
  double ratio;
  {
    std::lock_guard<std::mutex> lock(c.subscriber->counter->mutex);
    ratio = static_cast<double>(c.subscriber->counter->messages) / packets;
  }
  block(c.close());
  return ratio;
}

}  // namespace
}  // namespace zentrel

int main() {
  using namespace zentrel;
  logging::bootstrap(std::make_shared<StreamLogHandler>(StreamLogHandler::Stream::standardError, LogLevel::error));
  rtc::PeerConnectionFactory::shared().setAllowedLocalAddresses({"127.0.0.1"});

  // Warm-up: GStreamer's registry, certificates, thread pools.
  {
    Connection warm;
    block(warm.open());
    block(warm.close());
  }

  std::vector<double> openTimes;
  for (int i = 0; i < 5; ++i) {
    Connection c;
    const auto start = Clock::now();
    block(c.open());
    openTimes.push_back(seconds(Clock::now() - start) * 1000);
    block(c.close());
  }
  // After sorting five values, index 2 is the median and the two ends are the extremes.
  std::sort(openTimes.begin(), openTimes.end());
  std::printf("time from creating two transports to both pairs open: median %.0f ms (min %.0f, max %.0f, 5 runs)\n",
              openTimes[2], openTimes.front(), openTimes.back());
  bench::reportResult("engine", {"transports to both pairs open, median", openTimes[2], "ms"});

  const int packets = 3000;  // 15 KiB each, 46 MB
  std::vector<double> pair, raw;
  // Raw and pair runs alternate, so a drift in the machine's speed touches both medians rather
  // than one.
  for (int i = 0; i < 3; ++i) {
    raw.push_back(rawThroughput(packets));
    pair.push_back(pairThroughput(packets));
  }
  std::sort(pair.begin(), pair.end());
  std::sort(raw.begin(), raw.end());
  std::printf("reliable throughput, 15 KiB packets: DataChannelPair %.1f MB/s, raw engine channel %.1f MB/s "
              "(medians of 3), ratio %.0f%% (goal >= 90%%)\n",
              pair[1], raw[1], 100.0 * pair[1] / raw[1]);
  bench::reportResult("engine", {"reliable throughput, DataChannelPair", pair[1], "MB/s"},
                      bench::Measure{"raw engine channel", raw[1], "MB/s"});

  const double lossy = 100.0 * lossyDelivery(2000);
  std::printf("lossy delivery ratio, 2000 packets of 15 KiB sent back to back: %.1f%%\n", lossy);
  bench::reportResult("engine", {"lossy delivery, 2000 x 15 KiB back to back", lossy, "%"});

  // Lets engine work still queued from the earlier connections finish before the memory baseline
  // is read.
  block(rtc::EngineQueue::shared().drain());
  const long before = rssKiB();
  const int connections = 5;
  {
    std::vector<std::unique_ptr<Connection>> open;
    for (int i = 0; i < connections; ++i) {
      open.push_back(std::make_unique<Connection>());
      block(open.back()->open());
    }
    // Read while all five connections are still open. A growth of 51,200 KiB would print as 51,200
    // / 1024 / 5 = 10 MiB each.
    const long after = rssKiB();
    std::printf("memory per connected pair of peer connections (with data channels): %.1f MiB RSS "
                "(%d pairs)\n",
                (after - before) / 1024.0 / connections, connections);
    bench::reportResult("engine", {"memory per connected pair", (after - before) / 1024.0 / connections, "MiB"});
    for (auto& c : open) block(c->close());
  }
  return 0;
}

#include "session/data_channel_pair.h"

#include "common/test_support.h"
#include "fake_data_channel.h"
#include "protocol/signal_codec.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeDataChannel;
using test::runBlocking;

constexpr std::size_t MiB = 1024 * 1024;

// A packet whose encoding is exactly `size` bytes.
proto::DataPacket packetOfSize(std::size_t size, proto::DataPacket::Kind kind = proto::DataPacket::RELIABLE) {
  proto::DataPacket packet;
  packet.set_kind(kind);
  std::size_t payload = size;
  for (;;) {
    packet.mutable_user()->set_payload(std::string(payload, 'p'));
    const std::size_t encoded = SignalCodec::encode(packet).size();
    if (encoded == size) return packet;
    payload -= encoded - size;
  }
}

proto::DataPacket smallPacket(const std::string& text, proto::DataPacket::Kind kind = proto::DataPacket::RELIABLE) {
  proto::DataPacket packet;
  packet.set_kind(kind);
  packet.set_participant_identity("alice");
  packet.mutable_user()->set_payload(text);
  packet.mutable_user()->set_topic("chat");
  return packet;
}

ZentrelError sendError(const std::shared_ptr<DataChannelPair>& pair, const proto::DataPacket& packet) {
  try {
    runBlocking(pair->send(packet));
  } catch (const ZentrelError& e) {
    return e;
  }
  throw std::runtime_error("the send did not fail");
}

class Receiver : public DataChannelDelegate {
 public:
  void dataChannelDidReceiveDataPacket(DataChannelPair&, const proto::DataPacket& packet) override {
    std::lock_guard<std::mutex> lock(mutex);
    packets.push_back(SignalCodec::encode(packet));
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> packets;
};

struct Fixture {
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
  std::shared_ptr<DataChannelPair> pair = DataChannelPair::create(receiver);
  std::shared_ptr<FakeDataChannel> reliable = std::make_shared<FakeDataChannel>("_reliable", 1);
  std::shared_ptr<FakeDataChannel> lossy = std::make_shared<FakeDataChannel>("_lossy", 2);

  void attach() {
    pair->setReliable(reliable);
    pair->setLossy(lossy);
  }
  // Every event sent before this one has been handled when it returns:
  // the loop takes events in order, whatever their kind.
  void sync() { runBlocking(pair->send(smallPacket("sync", proto::DataPacket::LOSSY))); }
};

TEST(DataChannelPairTest, SendsPacketsOnTheChannelOfTheirKind) {
  Fixture f;
  ZentrelError early = sendError(f.pair, smallPacket("too early"));
  EXPECT_EQ(early.type(), ZentrelErrorType::invalidState);
  EXPECT_EQ(early.message(), std::optional<std::string>("Data channel is not open"));

  f.attach();
  const auto reliablePacket = smallPacket("hello");
  const auto lossyPacket = smallPacket("fast", proto::DataPacket::LOSSY);
  runBlocking(f.pair->send(reliablePacket));
  runBlocking(f.pair->send(lossyPacket));
  EXPECT_EQ(f.reliable->sent(), std::vector<std::string>{SignalCodec::encode(reliablePacket)});
  EXPECT_EQ(f.lossy->sent(), std::vector<std::string>{SignalCodec::encode(lossyPacket)});

  // Refused by the engine: only this sender hears of it.
  f.reliable->setAccept(false);
  ZentrelError refused = sendError(f.pair, smallPacket("refused"));
  EXPECT_EQ(refused.type(), ZentrelErrorType::invalidState);
  EXPECT_EQ(refused.message(), std::optional<std::string>("sendData failed"));

  // Lossy first, a negative id as 0, always the publisher's.
  auto unassigned = std::make_shared<FakeDataChannel>("_lossy", -1);
  f.pair->setLossy(unassigned);
  auto infos = f.pair->channelInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].label(), "_lossy");
  EXPECT_EQ(infos[0].id(), 0u);
  EXPECT_EQ(infos[1].label(), "_reliable");
  EXPECT_EQ(infos[1].id(), 1u);
  EXPECT_EQ(infos[1].target(), proto::PUBLISHER);
  // The replaced channel no longer reports to the pair.
  EXPECT_EQ(f.lossy->delegate(), nullptr);
}

TEST(DataChannelPairTest, HoldsSendsAboveTwoMebibytesUntilDrained) {
  Fixture f;
  f.attach();
  const auto mebibyte = packetOfSize(MiB);
  // The third starts at exactly 2 MiB, which is not above the threshold.
  for (int i = 0; i < 3; ++i) runBlocking(f.pair->send(mebibyte));
  EXPECT_EQ(f.reliable->sentCount(), 3u);

  auto fourth = spawnTask(f.pair->send(mebibyte));
  f.sync();  // the lossy kind has its own budget
  EXPECT_EQ(f.reliable->sentCount(), 3u);

  f.reliable->reportDrained(MiB / 2);  // 2.5 MiB pending: still above
  f.sync();
  EXPECT_EQ(f.reliable->sentCount(), 3u);
  EXPECT_FALSE(fourth.isFinished());

  f.reliable->reportDrained(MiB / 2);  // 2 MiB: the fourth goes
  runBlocking(fourth.value());
  EXPECT_EQ(f.reliable->sentCount(), 4u);
  EXPECT_EQ(f.reliable->sent()[3], SignalCodec::encode(mebibyte));
}

TEST(DataChannelPairTest, AnOversizedDrainReportResetsThePendingAmount) {
  Fixture f;
  f.attach();
  const auto mebibyte = packetOfSize(MiB);
  runBlocking(f.pair->send(mebibyte));
  {
    test::LogCapture logs;
    f.reliable->reportDrained(2 * MiB);
    f.sync();
    EXPECT_TRUE(logs.contains("Unexpected buffer size detected"));
  }
  // Pending is 0 again: three more fit, the fourth waits.
  for (int i = 0; i < 3; ++i) runBlocking(f.pair->send(mebibyte));
  auto waiting = spawnTask(f.pair->send(mebibyte));
  f.sync();
  EXPECT_EQ(f.reliable->sentCount(), 4u);
  f.reliable->reportDrained(MiB);
  runBlocking(waiting.value());
  EXPECT_EQ(f.reliable->sentCount(), 5u);
}

TEST(DataChannelPairTest, FailedSendsDoNotCountAndResetStartsOver) {
  Fixture f;
  const auto mebibyte = packetOfSize(MiB);
  // Before the channels exist, and refused by the engine: nothing reached
  // the engine, so nothing is pending afterwards.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sendError(f.pair, mebibyte).type(), ZentrelErrorType::invalidState);
  f.attach();
  f.reliable->setAccept(false);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sendError(f.pair, mebibyte).message(), std::optional<std::string>("sendData failed"));
  f.reliable->setAccept(true);
  for (int i = 0; i < 3; ++i) runBlocking(f.pair->send(mebibyte));
  auto queued = spawnTask(f.pair->send(mebibyte));
  f.sync();
  EXPECT_FALSE(queued.isFinished());

  // Reset: the queued send fails instead of waiting for drains that the old
  // channels will never report, and the new channels start from 0.
  auto oldReliable = f.reliable;
  f.pair->reset();
  EXPECT_TRUE(oldReliable->closed());
  EXPECT_TRUE(f.lossy->closed());
  try {
    runBlocking(queued.value());
    ADD_FAILURE() << "the queued send succeeded";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.message(), std::optional<std::string>("Data channel is not open"));
  }
  oldReliable->reportDrained(3 * MiB);  // a late report of the old channel is ignored
  f.reliable = std::make_shared<FakeDataChannel>("_reliable", 3);
  f.lossy = std::make_shared<FakeDataChannel>("_lossy", 4);
  f.attach();
  for (int i = 0; i < 3; ++i) runBlocking(f.pair->send(mebibyte));
  EXPECT_EQ(f.reliable->sentCount(), 3u);
  auto fourth = spawnTask(f.pair->send(mebibyte));
  f.sync();
  EXPECT_EQ(f.reliable->sentCount(), 3u);
  f.reliable->reportDrained(MiB);
  runBlocking(fourth.value());
}

TEST(DataChannelPairTest, OpenCompleterWaitsForBothChannelsOfTheCurrentPair) {
  Fixture f;
  auto firstWait = spawnTask(f.pair->openCompleter.wait(10.0));
  auto connecting = std::make_shared<FakeDataChannel>("_lossy", 2, rtc::DataChannelState::connecting);
  f.pair->setReliable(f.reliable);
  f.pair->setLossy(connecting);
  EXPECT_FALSE(f.pair->isOpen());
  EXPECT_FALSE(f.pair->openCompleter.isCompleted());
  connecting->setState(rtc::DataChannelState::open);
  EXPECT_TRUE(f.pair->isOpen());
  runBlocking(firstWait.value());

  // After a reset, waiters wait for the next two channels.
  f.pair->reset();
  EXPECT_FALSE(f.pair->isOpen());
  auto secondWait = spawnTask(f.pair->openCompleter.wait(10.0));
  auto nextReliable = std::make_shared<FakeDataChannel>("_reliable", 5);
  auto nextLossy = std::make_shared<FakeDataChannel>("_lossy", 6, rtc::DataChannelState::connecting);
  f.pair->setReliable(nextReliable);
  f.pair->setLossy(nextLossy);
  ASSERT_TRUE(eventually([&] { return f.pair->openCompleter.waiterCount() == 1; }));
  EXPECT_FALSE(secondWait.isFinished());
  nextLossy->setState(rtc::DataChannelState::open);
  runBlocking(secondWait.value());

  // A wait that outlives its time-out fails with the completer's error.
  f.pair->reset();
  try {
    runBlocking(f.pair->openCompleter.wait(0.05));
    ADD_FAILURE() << "the wait did not time out";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::timedOut);
  }
}

TEST(DataChannelPairTest, DecodesIncomingPacketsForItsDelegates) {
  Fixture f;
  f.attach();
  const auto packet = smallPacket("incoming");
  test::LogCapture logs;
  f.lossy->receive(std::string("\xff\xff\xff", 3));
  f.reliable->receive(SignalCodec::encode(packet));
  ASSERT_TRUE(eventually([&] { return f.receiver->received().size() == 1; }));
  EXPECT_EQ(f.receiver->received()[0], SignalCodec::encode(packet));
  EXPECT_TRUE(logs.contains("Could not decode data message"));
}

// Records the payloads it receives; can hold the pair's receive queue on
// one packet until the test lets it go.
class StallingReceiver : public DataChannelDelegate {
 public:
  void dataChannelDidReceiveDataPacket(DataChannelPair&, const proto::DataPacket& packet) override {
    std::unique_lock<std::mutex> lock(mutex_);
    payloads_.push_back(packet.user().payload());
    entered_.notify_all();
    released_.wait(lock, [&] { return !stalled_; });
  }
  void stall() {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = false;
    released_.notify_all();
  }
  bool awaitFirst() {
    std::unique_lock<std::mutex> lock(mutex_);
    return entered_.wait_for(lock, 10s, [&] { return !payloads_.empty(); });
  }
  std::vector<std::string> payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable entered_;
  std::condition_variable released_;
  bool stalled_ = false;
  std::vector<std::string> payloads_;
};

// "<source>:<n>" with padding up to `size` bytes.
std::string numbered(const std::string& source, int n, std::size_t size = 0) {
  std::string text = source + ":" + std::to_string(n) + ":";
  if (text.size() < size) text.append(size - text.size(), '.');
  return text;
}

// The numbers of one source's payloads, in the order received.
std::vector<int> numbersFrom(const std::vector<std::string>& payloads, const std::string& source) {
  std::vector<int> numbers;
  for (const std::string& payload : payloads) {
    if (payload.rfind(source + ":", 0) != 0) continue;
    const std::size_t start = source.size() + 1;
    numbers.push_back(std::stoi(payload.substr(start, payload.find(':', start) - start)));
  }
  return numbers;
}

TEST(DataChannelPairTest, AFloodWhileTheReceiverIsStuckIsBoundedDroppedAndCounted) {
  struct Case {
    const char* name;
    std::size_t payloadBytes;
    int sent;
  };
  // Small packets meet the packet limit first, large ones the byte limit.
  const Case cases[] = {
      {"small", 16, static_cast<int>(DataChannelPair::receiveQueuePacketLimit) + 600},
      {"large", 60 * 1024, static_cast<int>(DataChannelPair::receiveQueueByteLimit / (60 * 1024)) + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto receiver = std::make_shared<StallingReceiver>();
    auto pair = DataChannelPair::create(receiver);
    auto channel = std::make_shared<FakeDataChannel>("_reliable", 1);
    pair->setReliable(channel);
    receiver->stall();
    test::LogCapture logs;

    // The first packet holds the receive queue; everything after it waits
    // in the inbox or is dropped.
    channel->receive(SignalCodec::encode(smallPacket(numbered("r", 0, c.payloadBytes))));
    ASSERT_TRUE(receiver->awaitFirst());
    for (int i = 1; i < c.sent; ++i) {
      channel->receive(SignalCodec::encode(smallPacket(numbered("r", i, c.payloadBytes))));
    }
    const auto stuck = pair->receiveCounters();
    EXPECT_LE(stuck.waiting.count, DataChannelPair::receiveQueuePacketLimit);
    EXPECT_LE(stuck.waiting.highWaterCost, DataChannelPair::receiveQueueByteLimit);
    EXPECT_EQ(stuck.waiting.cost, stuck.waiting.highWaterCost);
    EXPECT_GT(stuck.dropped, 0u);
    // Whatever is not waiting, nor in the receiver's hands, was dropped.
    EXPECT_EQ(stuck.waiting.count + 1 + stuck.dropped, static_cast<std::uint64_t>(c.sent));
    // Logged when dropping starts, not for every packet.
    std::size_t dropLines = 0;
    for (const std::string& line : logs.lines()) dropLines += line.find("Receive queue full") != std::string::npos;
    EXPECT_GE(dropLines, 1u);
    EXPECT_LT(dropLines, stuck.dropped);

    receiver->release();
    ASSERT_TRUE(eventually([&] { return pair->receiveCounters().waiting.count == 0; }));
    const auto done = pair->receiveCounters();
    EXPECT_EQ(done.delivered + done.dropped, static_cast<std::uint64_t>(c.sent));
    EXPECT_EQ(done.dropped, stuck.dropped);
    ASSERT_TRUE(eventually([&] { return receiver->payloads().size() == done.delivered; }));
    // The newest are dropped: the receiver gets the first ones, in order.
    const std::vector<int> numbers = numbersFrom(receiver->payloads(), "r");
    ASSERT_EQ(numbers.size(), done.delivered);
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i));

    // Once drained, the inbox takes packets again.
    channel->receive(SignalCodec::encode(smallPacket("after")));
    ASSERT_TRUE(eventually([&] { return receiver->payloads().size() == done.delivered + 1; }));
    EXPECT_EQ(receiver->payloads().back(), "after");
  }
}

TEST(DataChannelPairTest, BothChannelsFloodingFromTheirOwnThreadsKeepEachOnesOrder) {
  auto receiver = std::make_shared<StallingReceiver>();
  Fixture f;
  f.pair->delegates.add(receiver);
  f.attach();
  constexpr int perChannel = 3000;
  auto flood = [](std::shared_ptr<FakeDataChannel> channel, std::string source) {
    for (int i = 0; i < perChannel; ++i) {
      channel->receive(SignalCodec::encode(smallPacket(numbered(source, i, 200))));
    }
  };
  std::thread reliable(flood, f.reliable, "r");
  std::thread lossy(flood, f.lossy, "l");
  reliable.join();
  lossy.join();
  ASSERT_TRUE(eventually([&] {
    const auto c = f.pair->receiveCounters();
    return c.waiting.count == 0 && receiver->payloads().size() == c.delivered;
  }));
  const auto counters = f.pair->receiveCounters();
  EXPECT_EQ(counters.delivered + counters.dropped, 2u * perChannel);
  EXPECT_LE(counters.waiting.highWaterCost, DataChannelPair::receiveQueueByteLimit);
  // Every delegate sees the same packets in the same order.
  EXPECT_EQ(f.receiver->received().size(), counters.delivered);
  for (const char* source : {"r", "l"}) {
    const std::vector<int> numbers = numbersFrom(receiver->payloads(), source);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
        << source << " reordered or repeated";
  }
}

TEST(DataChannelPairTest, DestroyingThePairFailsWhatWaits) {
  Fixture f;
  f.attach();
  const auto mebibyte = packetOfSize(MiB);
  for (int i = 0; i < 3; ++i) runBlocking(f.pair->send(mebibyte));
  auto waiting = spawnTask(f.pair->send(mebibyte));
  f.sync();
  f.pair.reset();
  EXPECT_THROW(runBlocking(waiting.value()), ZentrelError);
}

}  // namespace
}  // namespace zentrel

#include "session/transport.h"

#include "common/ignored_events.h"
#include "common/test_support.h"
#include "engine/engine_queue.h"
#include "protocol/signal_codec.h"
#include "session/data_channel_pair.h"
#include "spy_peer_connection.h"
#include "support/task.h"

#include <zentrel/errors.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zentrel {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::eventually;
using test::runBlocking;
using test::SpyFactory;

// Linux lists one entry per thread of the process in this directory, the calling thread included.
// Skipping names that start with a dot drops "." and "..". The result is 0 if the directory cannot
// be opened.
int threadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

rtc::Configuration loopbackConfiguration(bool tcp = true) {
  // This setting is on the shared factory, not on the returned configuration, so it outlives the
  // call and applies beyond one transport.
  rtc::PeerConnectionFactory::shared().setAllowedLocalAddresses({"127.0.0.1"});
  rtc::Configuration configuration;
  configuration.continualGatheringPolicy = rtc::ContinualGatheringPolicy::gatherContinually;
  configuration.tcpCandidatePolicy = tcp ? rtc::TcpCandidatePolicy::enabled : rtc::TcpCandidatePolicy::disabled;
  return configuration;
}

// Stores packets in encoded form, so a test can compare a received packet with a sent one byte for
// byte. Readers get a copy taken under the lock and can index or sort it while more packets
// arrive.
class PacketLog : public DataChannelDelegate {
 public:
  void dataChannelDidReceiveDataPacket(DataChannelPair&, const proto::DataPacket& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(SignalCodec::encode(packet));
  }
  std::vector<std::string> packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> packets_;
};

// One end of the in-memory hop: what the room and the server would do with
// a transport's events. Candidates cross as the JSON text of a trickle
// message.
class Side : public test::IgnoredTransportEvents {
 public:
  std::shared_ptr<Transport> transport;
  // Weak, because the two sides point at each other and strong pointers would keep both alive for
  // good.
  std::weak_ptr<Side> peer;
  std::shared_ptr<PacketLog> log = std::make_shared<PacketLog>();
  std::shared_ptr<DataChannelPair> pair = DataChannelPair::create(log);
  std::atomic<int> delivered{0};  // candidates the peer has taken
  const Executor strand = Executors::makeStrand();

  // The candidate is recorded even if the peer is already gone; in that case it is just not
  // delivered. The lock covers the push alone and is released before the delivery task is spawned.
  void transportDidGenerateIceCandidate(const std::shared_ptr<Transport>&, const IceCandidate& candidate) override {
    const std::string wire = candidate.toJsonString();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      generated_.push_back(candidate.sdp);
    }
    auto other = peer.lock();
    if (!other) return;
    // The lambda captures nothing and takes its pointers and text as parameters. Parameters are
    // copied into the coroutine frame, whereas captures would die with the lambda when this
    // function returns, before the task has finished.
    auto deliver = [](std::shared_ptr<Side> self, std::shared_ptr<Side> to, std::string wire) -> awaitable<void> {
      co_await to->transport->addIceCandidate(IceCandidate::fromJsonString(wire));
      // Counted after the peer's addIceCandidate has completed, so Hop::answer can rely on that
      // many candidates having been taken. A call that throws is not counted.
      self->delivered.fetch_add(1);
    };
    // One strand: candidates reach the peer in the order they were made.
    spawnTaskOn(strand, deliver(shared_from_this(), other, wire));
  }
  void transportDidUpdateState(const std::shared_ptr<Transport>&, rtc::PeerConnectionState state) override {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(state);
  }
  // This is how the subscriber's pair gets its channels, once the publisher's channels show up at
  // the far end. The publisher fills its own pair in openPublisherChannels. Channels with other
  // labels are ignored.
  void transportDidOpenDataChannel(const std::shared_ptr<Transport>&,
                                   std::shared_ptr<rtc::DataChannel> channel) override {
    if (channel->label() == "_reliable") {
      pair->setReliable(channel);
    } else if (channel->label() == "_lossy") {
      pair->setLossy(channel);
    }
  }

  std::vector<std::string> generated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generated_;
  }
  bool reached(rtc::PeerConnectionState state) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(states_.begin(), states_.end(), state) != states_.end();
  }
  // Resolves the weak self pointer, so it returns null until Hop has set self.
  std::shared_ptr<Side> shared_from_this() { return self.lock(); }
  std::weak_ptr<Side> self;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> generated_;
  std::vector<rtc::PeerConnectionState> states_;
};

// A publisher-role transport whose offers the subscriber-role transport
// answers, as the server would.
struct Hop {
  // The transports get raw pointers to these factories. Declared ahead of the sides, the factories
  // are destroyed after them.
  SpyFactory publisherEngine;
  SpyFactory subscriberEngine;
  std::shared_ptr<Side> publisher = std::make_shared<Side>();
  std::shared_ptr<Side> subscriber = std::make_shared<Side>();
  std::shared_ptr<test::SpyPeerConnection> publisherSpy;
  std::shared_ptr<test::SpyPeerConnection> subscriberSpy;
  // When false, the publisher's offer stays outstanding until the test runs answer itself.
  std::atomic<bool> autoAnswer{true};
  // The offer goes out only once this many of the publisher's candidates
  // have reached the subscriber (which then has no remote description yet).
  int candidatesFirst = 0;

  std::mutex mutex;
  std::vector<SessionDescription> offers;

  // The self and peer links are set before either transport exists, because the event handlers use
  // them as soon as candidates appear.
  explicit Hop(bool tcp = true) {
    publisher->self = publisher;
    subscriber->self = subscriber;
    publisher->peer = subscriber;
    subscriber->peer = publisher;
    publisher->transport =
        runBlocking(Transport::create(loopbackConfiguration(tcp), proto::PUBLISHER, true, publisher, &publisherEngine));
    subscriber->transport = runBlocking(
        Transport::create(loopbackConfiguration(tcp), proto::SUBSCRIBER, false, subscriber, &subscriberEngine));
    publisherSpy = publisherEngine.last;
    subscriberSpy = subscriberEngine.last;
    std::weak_ptr<Side> weakSubscriber = subscriber;
    publisher->transport->setOnOffer([this](SessionDescription offer) -> awaitable<void> {
      {
        std::lock_guard<std::mutex> lock(mutex);
        offers.push_back(offer);
      }
      // Like a signal client: the offer is sent, the answer comes later.
      if (autoAnswer) spawnTask(answer(offer));
      co_return;
    });
  }

  // Also runs after a test has closed the transports itself, which works because a second close
  // does nothing.
  ~Hop() {
    if (publisher->transport) runBlocking(publisher->transport->close());
    if (subscriber->transport) runBlocking(subscriber->transport->close());
    publisher->pair->reset();
    subscriber->pair->reset();
  }

  std::size_t offerCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return offers.size();
  }
  // Needs at least one recorded offer, since back() on an empty vector is undefined.
  SessionDescription lastOffer() {
    std::lock_guard<std::mutex> lock(mutex);
    return offers.back();
  }

  // Plays the server: the subscriber takes the offer and produces an answer, which the publisher
  // then applies. With candidatesFirst at 0 the wait is skipped; otherwise it polls without a time
  // limit. If the publisher has a renegotiation waiting, its next offer is already recorded when
  // this returns.
  awaitable<void> answer(SessionDescription offer) {
    while (publisher->delivered.load() < candidatesFirst) co_await sleepFor(5ms);
    co_await subscriber->transport->setRemoteDescription(offer);
    SessionDescription reply = co_await subscriber->transport->createAnswer();
    co_await subscriber->transport->setLocalDescription(reply);
    co_await publisher->transport->setRemoteDescription(reply);
  }

  // Call this before the first offer, so that the offer has a data section to negotiate. Zero
  // retransmits means a lost message on the lossy channel is not sent again.
  void openPublisherChannels() {
    auto body = [this]() -> awaitable<void> {
      rtc::DataChannelConfiguration lossy;
      lossy.maxRetransmits = 0;
      auto reliableChannel = co_await publisher->transport->dataChannel("_reliable", {});
      auto lossyChannel = co_await publisher->transport->dataChannel("_lossy", lossy);
      publisher->pair->setReliable(reliableChannel);
      publisher->pair->setLossy(lossyChannel);
    };
    runBlocking(body());
  }

  // Needs a negotiation under way that gets answered, because the subscriber's channels arrive
  // through it.
  void waitUntilOpen() {
    runBlocking(publisher->pair->openCompleter.wait(20.0));
    runBlocking(subscriber->pair->openCompleter.wait(20.0));
  }
};

// The identity depends on the kind, so packets of different kinds encode differently even with the
// same payload.
proto::DataPacket userPacket(const std::string& payload, proto::DataPacket::Kind kind) {
  proto::DataPacket packet;
  packet.set_kind(kind);
  packet.set_participant_identity(kind == proto::DataPacket::LOSSY ? "lossy-sender" : "reliable-sender");
  packet.mutable_user()->set_payload(payload);
  packet.mutable_user()->set_topic("t");
  return packet;
}

TEST(TransportTest, PublisherAndSubscriberNegotiateOnceAndCarryPacketsBothWays) {
  test::LogCapture logs;
  Hop hop;
  // Holds the answer back until two candidates have reached the subscriber, which forces them to
  // arrive ahead of the remote description.
  hop.candidatesFirst = 2;
  hop.openPublisherChannels();

  // Two requests 10 ms apart make one offer.
  hop.publisher->transport->scheduleNegotiation();
  std::this_thread::sleep_for(10ms);
  hop.publisher->transport->scheduleNegotiation();
  hop.waitUntilOpen();
  // Open channels do not prove that both state callbacks have run yet, so the states are polled.
  ASSERT_TRUE(eventually([&] {
    return hop.publisher->reached(rtc::PeerConnectionState::connected) &&
           hop.subscriber->reached(rtc::PeerConnectionState::connected);
  }, 20s));
  EXPECT_EQ(hop.offerCount(), 1u);
  EXPECT_EQ(hop.publisherSpy->callsStartingWith("offer").size(), 1u);
  EXPECT_TRUE(logs.contains("[Connect] Transport(PUBLISHER) did update state: .connected"));
  EXPECT_TRUE(logs.contains("[Connect] Transport(SUBSCRIBER) did update state: .connected"));

  // Candidates that reached the subscriber before the offer were applied
  // right after it, in the order they were made.
  const auto calls = hop.subscriberSpy->calls();
  const auto remote = std::find(calls.begin(), calls.end(), "setRemote offer");
  ASSERT_NE(remote, calls.end());
  std::vector<std::string> applied;
  for (auto it = calls.begin(); it != calls.end(); ++it) {
    if (it->rfind("addIce ", 0) == 0) {
      EXPECT_GT(it, remote) << "a candidate reached the engine before the remote description";
      // Drops the 7 characters of "addIce ", which leaves the candidate text in the form that
      // generated() returns.
      applied.push_back(it->substr(7));
    }
  }
  const auto made = hop.publisher->generated();
  ASSERT_GE(made.size(), 2u);
  ASSERT_GE(applied.size(), 2u);
  // Compares just the first two, the ones known to have arrived before the offer. Later candidates
  // may still be on their way.
  EXPECT_EQ(std::vector<std::string>(applied.begin(), applied.begin() + 2),
            std::vector<std::string>(made.begin(), made.begin() + 2));

  // Packets both ways, byte for byte, on both kinds.
  const auto toSubscriber = userPacket(std::string("\0binary\xff", 8), proto::DataPacket::RELIABLE);
  const auto toPublisher = userPacket("reply", proto::DataPacket::LOSSY);
  const auto alsoToPublisher = userPacket(std::string(15 * 1024, 'r'), proto::DataPacket::RELIABLE);
  runBlocking(hop.publisher->pair->send(toSubscriber));
  runBlocking(hop.subscriber->pair->send(toPublisher));
  runBlocking(hop.subscriber->pair->send(alsoToPublisher));
  ASSERT_TRUE(eventually([&] {
    return hop.subscriber->log->packets().size() == 1 && hop.publisher->log->packets().size() == 2;
  }));
  EXPECT_EQ(hop.subscriber->log->packets()[0], SignalCodec::encode(toSubscriber));
  auto atPublisher = hop.publisher->log->packets();
  std::sort(atPublisher.begin(), atPublisher.end());  // two channels: no order between them
  std::vector<std::string> expected = {SignalCodec::encode(toPublisher), SignalCodec::encode(alsoToPublisher)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(atPublisher, expected);
}

TEST(TransportTest, AnOfferRequestedWhileOneIsOutstandingFollowsTheAnswerOnce) {
  Hop hop;
  hop.autoAnswer = false;
  hop.openPublisherChannels();
  auto& publisher = *hop.publisher->transport;

  runBlocking(publisher.createAndSendOffer());
  EXPECT_EQ(publisher.signalingState(), rtc::SignalingState::haveLocalOffer);
  // These two calls find the first offer unanswered, so they merge into one pending request and
  // the count stays at 1.
  runBlocking(publisher.createAndSendOffer());
  runBlocking(publisher.createAndSendOffer());
  EXPECT_EQ(hop.offerCount(), 1u);

  // Applying the answer makes exactly one more offer.
  runBlocking(hop.answer(hop.lastOffer()));
  EXPECT_EQ(hop.offerCount(), 2u);
  EXPECT_EQ(publisher.signalingState(), rtc::SignalingState::haveLocalOffer);
  // Nothing was requested since the second offer, so this answer makes no third one and the state
  // settles at stable.
  runBlocking(hop.answer(hop.lastOffer()));
  EXPECT_EQ(hop.offerCount(), 2u);
  EXPECT_EQ(publisher.signalingState(), rtc::SignalingState::stable);
  EXPECT_EQ(hop.publisherSpy->callsStartingWith("offer").size(), 2u);
}

TEST(TransportTest, IceRestartReappliesTheLastAnswerAndHoldsCandidates) {
  test::LogCapture logs;
  Hop hop(/*tcp=*/false);
  hop.autoAnswer = false;
  hop.openPublisherChannels();
  auto& publisher = *hop.publisher->transport;
  runBlocking(publisher.createAndSendOffer());
  runBlocking(hop.answer(hop.lastOffer()));

  // An offer goes out and is never answered; then ICE restarts.
  runBlocking(publisher.createAndSendOffer());
  ASSERT_EQ(publisher.signalingState(), rtc::SignalingState::haveLocalOffer);
  // Marks where the restart's calls begin in the spy's record, so the earlier negotiation is left
  // out of the comparison.
  const std::size_t before = hop.publisherSpy->calls().size();
  runBlocking(publisher.createAndSendOffer(/*iceRestart=*/true));
  EXPECT_TRUE(logs.contains("Restarting ICE..."));
  EXPECT_EQ(hop.offerCount(), 3u);
  // The restart's own steps; a candidate the far end trickled before the
  // restart began may still reach the engine among them.
  auto calls = hop.publisherSpy->calls();
  std::vector<std::string> steps(calls.begin() + before, calls.end());
  std::erase_if(steps, [](const std::string& call) { return call.starts_with("addIce "); });
  // Applying the previous answer again ends the outstanding offer and returns the connection to
  // stable, from where the restart offer can be made.
  EXPECT_EQ(steps, (std::vector<std::string>{"setRemote answer", "offer IceRestart", "setLocal offer"}));

  // A candidate during the restart waits for the restart's answer.
  IceCandidate candidate{"candidate:9 1 UDP 2015363327 127.0.0.1 49999 typ host", 0, std::string("application0")};
  runBlocking(publisher.addIceCandidate(candidate));
  EXPECT_TRUE(hop.publisherSpy->callsStartingWith("addIce " + candidate.sdp).empty());
  runBlocking(hop.answer(hop.lastOffer()));
  calls = hop.publisherSpy->calls();
  const auto answer = std::find(calls.rbegin(), calls.rend(), "setRemote answer");
  ASSERT_NE(answer, calls.rend());
  // The iterator runs backwards, so answer - 1 is the call made right after the last "setRemote
  // answer": the held candidate is applied as soon as that answer is in.
  EXPECT_EQ(*(answer - 1), "addIce " + candidate.sdp);
  EXPECT_EQ(hop.offerCount(), 3u);  // the restart offer covered the waiting renegotiation
}

TEST(TransportTest, WithoutAnOfferCallbackNothingIsOffered) {
  SpyFactory engine;
  auto transport = runBlocking(Transport::create(loopbackConfiguration(), proto::PUBLISHER, true, nullptr, &engine));
  test::LogCapture logs;
  runBlocking(transport->createAndSendOffer());
  EXPECT_TRUE(logs.contains("_onOffer is nil"));
  EXPECT_TRUE(engine.last->callsStartingWith("offer").empty());
  runBlocking(transport->close());
  EXPECT_EQ(transport->signalingState(), rtc::SignalingState::closed);
  runBlocking(transport->close());  // a second close does nothing

  engine.refuse = true;
  try {
    runBlocking(Transport::create(loopbackConfiguration(), proto::SUBSCRIBER, false, nullptr, &engine));
    // Reached if create returns normally; without it the test would pass when nothing is thrown.
    ADD_FAILURE() << "created without a peer connection";
  } catch (const ZentrelError& e) {
    EXPECT_EQ(e.type(), ZentrelErrorType::webRTC);
    EXPECT_EQ(e.message(), std::optional<std::string>("Failed to create PeerConnection"));
  }
}

TEST(TransportTest, ClosingTransportsAndPairsWhileTrafficFlowsLeavesNothingBehind) {
  {
    Hop warm;  // GStreamer's one-time threads and pools exist from here on
    warm.openPublisherChannels();
    runBlocking(warm.publisher->transport->createAndSendOffer());
    warm.waitUntilOpen();
  }
  // Drained before this count and again before the final one, so that both are taken under like
  // conditions.
  runBlocking(rtc::EngineQueue::shared().drain());
  const int baseline = threadCount();
  for (int round = 0; round < 2; ++round) {
    auto hop = std::make_unique<Hop>();
    hop->openPublisherChannels();
    runBlocking(hop->publisher->transport->createAndSendOffer());
    hop->waitUntilOpen();

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Sends until told to stop, through pointers to the round's local variables, so both tasks
    // must be awaited before the round ends.
    auto flood = [](std::shared_ptr<DataChannelPair> pair, std::atomic<bool>* stop,
                    std::atomic<int>* sent) -> awaitable<void> {
      const auto reliable = userPacket(std::string(15 * 1024, 'x'), proto::DataPacket::RELIABLE);
      const auto lossy = userPacket(std::string(15 * 1024, 'y'), proto::DataPacket::LOSSY);
      while (!stop->load()) {
        bool failed = false;
        try {
          co_await pair->send(reliable);
          co_await pair->send(lossy);
          sent->fetch_add(1);
        } catch (const ZentrelError&) {
          failed = true;
        }
        // The pause sits outside the handler because co_await is not allowed inside a catch block.
        // It keeps the loop from spinning once the channels are gone and every send fails.
        if (failed) co_await sleepFor(1ms);
      }
    };
    auto a = spawnTask(flood(hop->publisher->pair, &stop, &sent));
    auto b = spawnTask(flood(hop->subscriber->pair, &stop, &sent));
    ASSERT_TRUE(eventually([&] { return sent.load() > 20; }));

    // Close from several threads at once, and the pairs meanwhile.
    auto publisher = hop->publisher->transport;
    auto subscriber = hop->subscriber->transport;
    // The subscriber is closed from this thread and again from the test thread below, so the two
    // calls can overlap.
    std::thread other([&] { runBlocking(subscriber->close()); });
    auto closing = spawnTask(publisher->close());
    hop->publisher->pair->reset();
    hop->subscriber->pair->reset();
    runBlocking(closing.value());
    runBlocking(subscriber->close());
    other.join();
    EXPECT_EQ(publisher->connectionState(), rtc::PeerConnectionState::closed);
    EXPECT_EQ(subscriber->signalingState(), rtc::SignalingState::closed);
    // Set after the closes, so the floods keep sending throughout the shutdown.
    stop = true;
    runBlocking(a.value());
    runBlocking(b.value());
    hop.reset();
  }
  runBlocking(rtc::EngineQueue::shared().drain());
  // Polled, since threads may take a moment to exit. With a baseline of 30, a count of 32 passes
  // and 33 does not, summed over both rounds.
  EXPECT_TRUE(eventually([&] { return threadCount() <= baseline + 2; }, 20s))
      << threadCount() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace zentrel

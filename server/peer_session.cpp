#include "server/peer_session.h"

#include <zentrel/logging.h>

#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <set>

namespace zentrel::server {

using boost::asio::awaitable;

namespace {

proto::SessionDescription toProto(const SessionDescription& description) {
  proto::SessionDescription out;
  // A type without a wire name goes out as "offer".
  out.set_type(std::string(SessionDescription::wireName(description.type).value_or("offer")));
  out.set_sdp(description.sdp);
  return out;
}

}  // namespace

std::shared_ptr<PeerSession> PeerSession::create(bool subscriberPrimary, SendSignal sendSignal, OnPacket onPacket,
                                                 OnMediaLines onMediaLines,
                                                 std::shared_ptr<std::atomic<int>> livePeers) {
  // The session must be owned by a shared_ptr before the rest is set up: the channel pairs are
  // given it, and start() calls shared_from_this(). The members are filled in before the task is
  // spawned, so that needs no lock.
  auto session = std::shared_ptr<PeerSession>(new PeerSession(subscriberPrimary));
  session->livePeers_ = std::move(livePeers);
  session->sendSignal_ = std::move(sendSignal);
  session->onPacket_ = std::move(onPacket);
  session->onMediaLines_ = std::move(onMediaLines);
  session->publisherChannels_ = DataChannelPair::create(session);
  session->subscriberChannels_ = DataChannelPair::create(session);
  // The session comes in as a parameter, not a capture: parameters are moved into the coroutine's
  // frame, while captures die with the lambda object at the end of create().
  auto body = [](std::shared_ptr<PeerSession> self) -> awaitable<void> {
    try {
      co_await self->start();
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, "PeerSession", std::string("Failed to set up peer connections: ") + e.what());
      // Steps already waiting on ready_, and those that come later, fail instead of hanging.
      self->ready_.resumeThrowing(std::current_exception());
    }
  };
  // start() is the first link of the chain, so the first step and close() both wait for it to end.
  session->last_ = spawnTaskOn(session->queue_.executor, body(session));
  return session;
}

PeerSession::~PeerSession() {
  publisherChannels_->reset();
  subscriberChannels_->reset();
}

awaitable<void> PeerSession::start() {
  rtc::Configuration configuration;
  configuration.continualGatheringPolicy = rtc::ContinualGatheringPolicy::gatherContinually;
  // The server counts what it receives and will forward it: it never decodes.
  configuration.decodeReceivedMedia = false;
  // It asks its publishers for the keyframes of what it forwards itself.
  configuration.askForKeyFrames = false;
  auto self = shared_from_this();
  auto publisher = co_await Transport::create(configuration, proto::PUBLISHER, !subscriberPrimary_, self);
  countPeers(1);
  std::shared_ptr<Transport> subscriber;
  std::exception_ptr failure;
  try {
    subscriber = co_await Transport::create(configuration, proto::SUBSCRIBER, subscriberPrimary_, self);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await publisher->close();
    countPeers(-1);
    std::rethrow_exception(failure);
  }
  countPeers(1);
  std::weak_ptr<PeerSession> weak = self;
  subscriber->setOnOffer([weak](SessionDescription offer) -> awaitable<void> {
    if (auto session = weak.lock()) {
      proto::SignalResponse response;
      *response.mutable_offer() = toProto(offer);
      session->send(std::move(response));
    }
    co_return;
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept also when closed meanwhile: the closing task closes them.
    publisher_ = publisher;
    subscriber_ = subscriber;
    if (closed_) co_return;
  }
  if (subscriberPrimary_) {
    // The participant receives over its subscriber connection: the server
    // opens the data channels there and makes the first offer.
    rtc::DataChannelConfiguration lossy;
    lossy.maxRetransmits = 0;
    auto reliableChannel = co_await subscriber->dataChannel(DataChannelPair::reliableLabel, {});
    auto lossyChannel = co_await subscriber->dataChannel(DataChannelPair::lossyLabel, lossy);
    subscriberChannels_->setReliable(reliableChannel);
    subscriberChannels_->setLossy(lossyChannel);
    co_await subscriber->createAndSendOffer();
  }
  {
    // A close meanwhile has failed the waits for good.
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) co_return;
    ticker_ = spawnTaskOn(queue_.executor, tick());
  }
  ready_.resume(Void{});
}

// Reading last_ and replacing it happen under one lock, so two callers cannot chain onto the same
// predecessor and run side by side. After close() the body is dropped without a word. The step
// holds the session alive until it ends.
void PeerSession::enqueue(std::function<awaitable<void>(std::shared_ptr<PeerSession>)> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  auto step = [](std::shared_ptr<PeerSession> self, Task<void> previous,
                 std::function<awaitable<void>(std::shared_ptr<PeerSession>)> body) -> awaitable<void> {
    // A step logs its own exceptions, so one that failed still lets the next one run.
    co_await previous.wait();
    try {
      // Throws when start() failed or the session was closed, which skips the body.
      co_await self->ready_.wait();
      co_await body(self);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::warning, "PeerSession", std::string("Peer step failed: ") + e.what());
    }
  };
  last_ = spawnTaskOn(queue_.executor, step(shared_from_this(), last_, std::move(body)));
}

void PeerSession::handleOffer(SessionDescription offer) {
  // An exception anywhere in this body ends it, so neither an answer nor the media lines are
  // reported for an offer that could not be applied.
  enqueue([offer = std::move(offer)](std::shared_ptr<PeerSession> self) -> awaitable<void> {
    std::shared_ptr<Transport> publisher;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      publisher = self->publisher_;
    }
    if (!publisher) co_return;
    std::vector<MediaLine> lines = parseMediaLines(offer.sdp);
    // Must come before the remote description: prepareReceivers passes over lines whose mid a
    // transceiver already has, and applying the offer is what hands out the mids.
    co_await prepareReceivers(publisher, lines);
    co_await publisher->setRemoteDescription(offer);
    SessionDescription answer = co_await publisher->createAnswer();
    co_await publisher->setLocalDescription(answer);
    proto::SignalResponse response;
    *response.mutable_answer() = toProto(answer);
    // Sent only once it is set as the local description, so the participant does not act on an
    // answer this side has not taken on.
    self->send(std::move(response));
    OnMediaLines onMediaLines;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      onMediaLines = self->onMediaLines_;
    }
    if (onMediaLines) onMediaLines(std::move(lines));
  });
}

awaitable<void> PeerSession::prepareReceivers(std::shared_ptr<Transport> publisher,
                                              const std::vector<MediaLine>& lines) {
  auto pc = publisher->peerConnection();
  co_await rtc::EngineQueue::shared().run([pc, lines] {
    std::set<std::string> known;
    for (const auto& transceiver : pc->transceivers()) {
      if (auto mid = transceiver->mid()) known.insert(*mid);
    }
    std::vector<const MediaLine*> fresh;
    std::size_t needed = 0;
    for (const auto& line : lines) {
      if (line.kind != "video" || !line.sending || known.contains(line.mid)) continue;
      fresh.push_back(&line);
      if (line.sendRids.size() > 1) needed = fresh.size();
    }
    for (std::size_t i = 0; i < needed; ++i) {
      rtc::RtpTransceiverInit init;
      init.direction = rtc::RtpTransceiverDirection::recvOnly;
      for (const auto& rid : fresh[i]->sendRids) {
        rtc::RtpEncodingParameters encoding;
        encoding.rid = rid;
        init.sendEncodings.push_back(std::move(encoding));
      }
      if (init.sendEncodings.size() < 2) init.sendEncodings.clear();
      try {
        if (!pc->addTransceiver(rtc::MediaType::video, init)) {
          ZT_LOG_OBJ(LogLevel::debug, "PeerSession", "No receiving transceiver for m-line " + fresh[i]->mid);
        }
      } catch (const std::exception& e) {
        ZT_LOG_OBJ(LogLevel::warning, "PeerSession",
                   "No receiving transceiver for m-line " + fresh[i]->mid + ": " + e.what());
      }
    }
  });
}

std::vector<ReceivedStream> PeerSession::receivedStreams(const std::string& mid) const {
  std::shared_ptr<Transport> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher = publisher_;
  }
  std::vector<ReceivedStream> out;
  // No publisher yet, or one already taken by close(), gives an empty list, as does a line without
  // a mid.
  if (!publisher || mid.empty()) return out;
  // A stream belongs to the line its packets name; webrtcbin may have
  // handed it to another transceiver.
  for (const auto& transceiver : publisher->peerConnection()->transceivers()) {
    for (const auto& layer : transceiver->receiver()->layers()) {
      // The transceiver's mid counts only while the layer has none of its own. It is an optional,
      // and an unset one equals no string.
      const bool ours = layer.mid.empty() ? transceiver->mid() == mid : layer.mid == mid;
      if (!ours) continue;
      out.push_back({layer.rid, layer.ssrc, layer.packetsReceived, layer.framesReceived, layer.keyFramesReceived});
    }
  }
  return out;
}

void PeerSession::handleAnswer(SessionDescription answer) {
  enqueue([answer = std::move(answer)](std::shared_ptr<PeerSession> self) -> awaitable<void> {
    std::shared_ptr<Transport> subscriber;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      subscriber = self->subscriber_;
    }
    if (!subscriber) co_return;
    co_await subscriber->setRemoteDescription(answer);
    // The local description stands for the offer just answered, so the lines in it are now known
    // to the participant.
    self->announceForwards(subscriber->localDescription());
  });
}

void PeerSession::announceForwards(const std::optional<SessionDescription>& offer) {
  if (!offer) return;
  std::vector<Forward> announced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [sid, forward] : forwards_) {
      if (forward.sender->isAnnounced()) continue;
      if (offer->sdp.find("a=ssrc:" + std::to_string(forward.sender->ssrc()) + " ") == std::string::npos) continue;
      forward.sender->markAnnounced();
      announced.push_back(forward);
    }
  }
  // What the source sent before is lost to the subscriber: it starts on a
  // fresh keyframe.
  for (const auto& forward : announced) {
    auto source = forward.source.lock();
    if (source && forward.sourceSsrc != 0) source->requestKeyFrame(forward.sourceMid, forward.sourceSsrc);
  }
}

void PeerSession::handleCandidate(IceCandidate candidate, proto::SignalTarget target) {
  // Candidates do not wait for description steps: the transport holds them
  // until it has a remote description.
  auto body = [](std::shared_ptr<PeerSession> self, IceCandidate candidate,
                 proto::SignalTarget target) -> awaitable<void> {
    try {
      co_await self->ready_.wait();
    } catch (const std::exception&) {
      // The connections did not come up or the session was closed, so the candidate has nowhere to
      // go.
      co_return;
    }
    std::shared_ptr<Transport> transport;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      // Any target other than SUBSCRIBER goes to the publisher connection.
      transport = target == proto::SUBSCRIBER ? self->subscriber_ : self->publisher_;
    }
    if (transport) co_await transport->addIceCandidate(std::move(candidate));
  };
  // Not stored in last_, so neither later steps nor close() wait for it.
  spawnTaskOn(queue_.executor, body(shared_from_this(), std::move(candidate), target));
}

namespace {

// Seconds a packet waits for the receiving participant's channels to open.
constexpr double kChannelOpenWait = 15.0;

// Swallows the failure of a single packet, so that the loop in flushHeldPackets goes on to the
// next one.
awaitable<void> forward(std::shared_ptr<DataChannelPair> pair, proto::DataPacket packet) {
  try {
    co_await pair->send(packet);
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::debug, "PeerSession", std::string("Packet not forwarded: ") + e.what());
  }
}

}  // namespace

// Sends at once when the channels are open and nothing is held, and holds the packet otherwise. If
// packets 1 and 2 come before the channels open and 3 comes while 1 is being sent, 3 is held too
// and goes out in the next batch. Once the flush has ended, packet 4 goes directly.
void PeerSession::sendPacket(proto::DataPacket packet) {
  auto pair = sendingChannels();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    // Behind held packets even once open, so the order stays the sender's.
    if (flushing_ || !pair->isOpen()) {
      heldPackets_.push_back(std::move(packet));
      // Only the first held packet starts a flush; flushing_ stays set until that task finds the
      // queue empty.
      if (!flushing_) {
        flushing_ = true;
        spawnTaskOn(queue_.executor, flushHeldPackets());
      }
      return;
    }
  }
  // The pair queues the packet when the task starts; tasks start in the
  // order they were posted.
  spawnTaskOn(queue_.executor, forward(std::move(pair), std::move(packet)));
}

awaitable<void> PeerSession::flushHeldPackets() {
  auto self = shared_from_this();
  auto pair = sendingChannels();
  bool open = true;
  try {
    co_await pair->openCompleter.wait(kChannelOpenWait);
  } catch (const std::exception&) {
    // A timeout and a failed pair are treated alike: the held packets are dropped below.
    open = false;
  }
  for (;;) {
    std::deque<proto::DataPacket> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Finding the queue empty and clearing flushing_ under one lock means sendPacket cannot add
      // a packet in between that no task would pick up.
      if (heldPackets_.empty() || closed_) {
        heldPackets_.clear();
        flushing_ = false;
        co_return;
      }
      // Swapped out so the sending runs without the lock; packets arriving meanwhile collect for
      // the next round.
      batch.swap(heldPackets_);
    }
    if (!open) {
      ZT_LOG_OBJ(LogLevel::debug, "PeerSession",
                 "Packets not forwarded, channels did not open: " + std::to_string(batch.size()));
      // Loops instead of returning, so packets that came in meanwhile are dropped as well and the
      // exit above clears flushing_. The next packet then starts a new wait.
      continue;
    }
    // Awaited one by one to keep their order.
    for (auto& packet : batch) co_await forward(pair, std::move(packet));
  }
}

TaskHandle PeerSession::close() {
  Task<void> last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return {};
    closed_ = true;
    sendSignal_ = nullptr;
    onPacket_ = nullptr;
    onMediaLines_ = nullptr;
    last = last_;
    ticker_.cancel();
  }
  // Fails the waits of today and of later: a step or candidate that starts
  // waiting after this would otherwise wait forever, holding the session.
  ready_.reset();
  ready_.resumeThrowing(ZentrelError(ZentrelErrorType::cancelled, "Peer session closed"));
  auto body = [](std::shared_ptr<PeerSession> self, Task<void> last) -> awaitable<void> {
    co_await last.wait();
    std::shared_ptr<Transport> publisher;
    std::shared_ptr<Transport> subscriber;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      publisher = std::move(self->publisher_);
      subscriber = std::move(self->subscriber_);
    }
    // The sources stop feeding this connection's lines before it closes.
    std::map<std::string, Forward> forwards;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      forwards.swap(self->forwards_);
    }
    for (auto& [sid, forward] : forwards) {
      if (forward.receiver) forward.receiver->removePacketSink(forward.sender.get());
      if (forward.next) forward.next->receiver->removePacketSink(forward.sender.get());
      forward.sender->stop(false);
    }
    // Connections first, then the channels: closed with their connection,
    // the channels just end, with no stream reset for the participant.
    if (publisher) {
      co_await publisher->close();
      self->countPeers(-1);
    }
    if (subscriber) {
      co_await subscriber->close();
      self->countPeers(-1);
    }
    self->publisherChannels_->reset();
    self->subscriberChannels_->reset();
  };
  return spawnTask(body(shared_from_this(), std::move(last)));
}

// The callback is copied and then called without the lock, so it may call back into the session.
// After close() the response is dropped.
void PeerSession::send(proto::SignalResponse response) {
  SendSignal sendSignal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sendSignal = sendSignal_;
  }
  if (sendSignal) sendSignal(std::move(response));
}

void PeerSession::transportDidGenerateIceCandidate(const std::shared_ptr<Transport>& transport,
                                                   const IceCandidate& candidate) {
  proto::SignalResponse response;
  response.mutable_trickle()->set_candidateinit(candidate.toJsonString());
  response.mutable_trickle()->set_target(transport->target);
  send(std::move(response));
}

void PeerSession::transportDidOpenDataChannel(const std::shared_ptr<Transport>& transport,
                                              std::shared_ptr<rtc::DataChannel> channel) {
  // The participant opens its own channels on the publisher connection. Those on the subscriber
  // connection are made and stored by start(). Channels with other labels are ignored.
  if (transport->target != proto::PUBLISHER) return;
  if (channel->label() == DataChannelPair::reliableLabel) {
    publisherChannels_->setReliable(std::move(channel));
  } else if (channel->label() == DataChannelPair::lossyLabel) {
    publisherChannels_->setLossy(std::move(channel));
  }
}

void PeerSession::dataChannelDidReceiveDataPacket(DataChannelPair& pair, const proto::DataPacket& packet) {
  if (&pair != publisherChannels_.get()) return;  // only what the participant publishes is forwarded
  OnPacket onPacket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    onPacket = onPacket_;
  }
  if (onPacket) onPacket(packet);
}


// -- forwarding ------------------------------------------------------------------

namespace {

// A keyframe asked for and not arrived is asked for again after this: a
// request or the keyframe itself may be lost, and the publisher may have
// ignored a request that came too soon after another.
constexpr auto kKeyFrameRetry = std::chrono::milliseconds(400);
// A stream that sends no keyframe in this long is not asked any more.
constexpr auto kKeyFrameGiveUp = std::chrono::seconds(30);
constexpr auto kTickInterval = std::chrono::milliseconds(250);
constexpr auto kBusyTickInterval = std::chrono::milliseconds(10);
constexpr auto kSourceLookWindow = std::chrono::seconds(5);

// Higher layers first; a rid this server does not know ranks lowest.
int layerRank(const std::string& rid) {
  if (rid == "f") return 3;
  if (rid == "h") return 2;
  if (rid == "q") return 1;
  // Also the rank of an empty rid. It still beats the starting rank of -1 in bestStream, so a
  // stream without simulcast can be chosen.
  return 0;
}

}  // namespace

void PeerSession::startForwarding(const std::string& trackSid, const std::string& publisherSid,
                                  std::shared_ptr<PeerSession> source, const std::string& sourceMid,
                                  rtc::ForwardedCodec codec) {
  std::weak_ptr<PeerSession> weakSource = source;
  enqueue([trackSid, publisherSid, weakSource, sourceMid, codec](std::shared_ptr<PeerSession> self) -> awaitable<void> {
    std::shared_ptr<Transport> subscriber;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->forwards_.contains(trackSid)) co_return;
      subscriber = self->subscriber_;
    }
    auto source = weakSource.lock();
    if (!subscriber || !source) co_return;
    auto pc = subscriber->peerConnection();
    // The subscriber attaches the track it receives by this stream id.
    auto add = [pc, codec, streamId = publisherSid + "|" + trackSid, trackSid] {
      return pc->addForwardingSender(codec, streamId, trackSid);
    };
    std::shared_ptr<rtc::RtpForwardingSender> sender = co_await rtc::EngineQueue::shared().run(add);
    if (!sender) {
      ZT_LOG_OBJ(LogLevel::warning, "PeerSession", "Cannot forward track " + trackSid);
      co_return;
    }
    // A request of the subscriber's decoder becomes a fresh request of the
    // server's own to the publisher, for the layer forwarded now: one naming
    // the subscriber's SSRC would never reach it.
    std::weak_ptr<PeerSession> weakSelf = self;
    auto executor = self->queue_.executor;
    sender->setOnKeyFrameRequest([weakSelf, trackSid, executor] {
      boost::asio::post(executor, [weakSelf, trackSid] {
        if (auto subscriberSession = weakSelf.lock()) subscriberSession->requestKeyFrameForTrack(trackSid);
      });
    });
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->closed_) {
        sender->stop(false);
        co_return;
      }
      Forward forward;
      forward.trackSid = trackSid;
      forward.publisherSid = publisherSid;
      forward.source = weakSource;
      forward.sourceMid = sourceMid;
      forward.sender = sender;
      self->forwards_[trackSid] = std::move(forward);
      self->lastForwardAdded_ = std::chrono::steady_clock::now();
    }
    ZT_LOG_OBJ(LogLevel::debug, "PeerSession", "Forwarding track " + trackSid + " of " + publisherSid);
    self->bindSources();
    self->renegotiate();
  });
}

void PeerSession::stopForwarding(const std::string& trackSid, bool trackGone) {
  enqueue([trackSid, trackGone](std::shared_ptr<PeerSession> self) -> awaitable<void> {
    Forward forward;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      auto it = self->forwards_.find(trackSid);
      if (it == self->forwards_.end()) co_return;
      forward = std::move(it->second);
      self->forwards_.erase(it);
      if (trackGone) self->maxLayerRanks_.erase(trackSid);
    }
    if (forward.receiver) forward.receiver->removePacketSink(forward.sender.get());
    if (forward.next) forward.next->receiver->removePacketSink(forward.sender.get());
    forward.sender->stop(trackGone);
    ZT_LOG_OBJ(LogLevel::debug, "PeerSession", "Stopped forwarding track " + trackSid);
    self->renegotiate();
  });
}

void PeerSession::renegotiate() {
  std::shared_ptr<Transport> subscriber;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    subscriber = subscriber_;
  }
  // Debounced, one offer at a time: changes made while an offer is out go
  // into the next one.
  if (subscriber) subscriber->scheduleNegotiation();
}

void PeerSession::setForwardedQuality(const std::string& trackSid, proto::VideoQuality quality) {
  const int rank = quality == proto::LOW ? 1 : quality == proto::MEDIUM ? 2 : 3;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    auto [it, fresh] = maxLayerRanks_.try_emplace(trackSid, rank);
    if (!fresh && it->second == rank) return;
    it->second = rank;
  }
  enqueue([](std::shared_ptr<PeerSession> self) -> awaitable<void> {
    self->bindSources();
    co_return;
  });
}

std::optional<PeerSession::SourceStream> PeerSession::bestStream(const std::string& mid, int maxRank) const {
  std::shared_ptr<Transport> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher = publisher_;
  }
  if (!publisher || mid.empty()) return std::nullopt;
  const auto transceivers = publisher->peerConnection()->transceivers();
  // A stream that names its line is placed by it; one whose packets have
  // not named it yet goes by the transceiver webrtcbin gave it.
  for (const bool byPacket : {true, false}) {
    std::optional<SourceStream> best;  // the highest layer up to maxRank
    std::optional<SourceStream> lowest;
    int bestRank = -1;
    int lowestRank = 0;
    for (const auto& transceiver : transceivers) {
      auto receiver = transceiver->receiver();
      for (const auto& layer : receiver->layers()) {
        if (layer.ssrc == 0) continue;
        const bool ours = byPacket ? layer.mid == mid : layer.mid.empty() && transceiver->mid() == mid;
        if (!ours) continue;
        const int rank = layerRank(layer.rid);
        if (rank <= maxRank && rank >= bestRank) {
          bestRank = rank;
          best = SourceStream{receiver, layer.ssrc, layer.rid};
        }
        if (!lowest || rank < lowestRank) {
          lowestRank = rank;
          lowest = SourceStream{receiver, layer.ssrc, layer.rid};
        }
      }
    }
    if (best) return best;
    if (lowest) return lowest;
  }
  return std::nullopt;
}

void PeerSession::bindSources() {
  std::vector<std::pair<Forward, int>> forwards;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [sid, forward] : forwards_) {
      auto rank = maxLayerRanks_.find(sid);
      forwards.emplace_back(forward, rank == maxLayerRanks_.end() ? 3 : rank->second);
    }
  }
  // Applies `change` to the forward if it is still the one read above.
  auto update = [this](const Forward& forward, auto change) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = forwards_.find(forward.trackSid);
    if (it == forwards_.end() || it->second.sender != forward.sender) return false;
    change(it->second);
    return true;
  };
  // The sources are read with no lock held: two participants may forward
  // to each other.
  for (const auto& [forward, maxRank] : forwards) {
    const auto& sender = forward.sender;
    if (forward.next && sender->sourceSsrc() == forward.next->ssrc) {
      // The sender has moved over at a keyframe: the old layer lets go.
      const SourceStream next = *forward.next;
      if (!update(forward, [&](Forward& f) {
            f.receiver = next.receiver;
            f.sourceSsrc = next.ssrc;
            f.rid = next.rid;
            f.next.reset();
          })) {
        continue;
      }
      if (forward.receiver) forward.receiver->removePacketSink(forward.sourceSsrc, sender.get());
      ZT_LOG_OBJ(LogLevel::debug, "PeerSession",
                 "Track " + forward.trackSid + " forwards layer '" + next.rid + "' (SSRC " +
                     std::to_string(next.ssrc) + ")");
      continue;
    }
    auto source = forward.source.lock();
    if (!source) continue;
    auto best = source->bestStream(forward.sourceMid, maxRank);
    if (!best) continue;
    const auto same = [&](const std::shared_ptr<rtc::RtpReceiver>& receiver, std::uint32_t ssrc) {
      return best->receiver == receiver && best->ssrc == ssrc;
    };
    if (forward.next && same(forward.next->receiver, forward.next->ssrc)) continue;
    if (forward.next) {
      // The layer it was switching to is not wanted any more.
      forward.next->receiver->removePacketSink(forward.next->ssrc, sender.get());
      update(forward, [](Forward& f) { f.next.reset(); });
      if (same(forward.receiver, forward.sourceSsrc)) sender->switchSource(forward.sourceSsrc);
    }
    if (same(forward.receiver, forward.sourceSsrc)) continue;
    if (!best->receiver->addPacketSink(best->ssrc, sender)) continue;
    const bool first = !forward.receiver;
    if (!update(forward, [&](Forward& f) {
          if (first) {
            f.receiver = best->receiver;
            f.sourceSsrc = best->ssrc;
            f.rid = best->rid;
          } else {
            f.next = *best;
          }
        })) {
      best->receiver->removePacketSink(best->ssrc, sender.get());
      continue;
    }
    if (!first) sender->switchSource(best->ssrc);
    ZT_LOG_OBJ(LogLevel::debug, "PeerSession",
               "Track " + forward.trackSid + (first ? " forwards" : " switches to") + " layer '" + best->rid +
                   "' (SSRC " + std::to_string(best->ssrc) + ")");
    // The subscriber decodes (or the switch happens) from the layer's next
    // keyframe on.
    source->requestKeyFrame(forward.sourceMid, best->ssrc);
  }
}

void PeerSession::requestKeyFrameForTrack(const std::string& trackSid) {
  std::shared_ptr<PeerSession> source;
  std::string mid;
  std::uint32_t ssrc = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = forwards_.find(trackSid);
    if (it == forwards_.end()) return;
    source = it->second.source.lock();
    mid = it->second.sourceMid;
    ssrc = it->second.sourceSsrc;
  }
  if (source && ssrc != 0) source->requestKeyFrame(mid, ssrc);
}

void PeerSession::requestKeyFrame(const std::string& mid, std::uint32_t ssrc) {
  // Only a keyframe that arrives after this request will do: one that came
  // before it reached none of those who asked now.
  const std::optional<ReceivedStream> stream = videoStream(ssrc);
  if (!stream) return;
  bool sendNow = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    auto [it, fresh] = keyFrameWants_.try_emplace(ssrc);
    KeyFrameWant& want = it->second;
    if (fresh) want.since = now;
    want.mid = mid;
    want.keyFramesBefore = stream->keyFrames;
    sendNow = now - want.lastSent >= kKeyFrameRetry;
  }
  if (sendNow) sendKeyFrameRequest(ssrc);
}

std::optional<ReceivedStream> PeerSession::videoStream(std::uint32_t ssrc) const {
  std::shared_ptr<Transport> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher = publisher_;
  }
  if (!publisher || ssrc == 0) return std::nullopt;
  for (const auto& transceiver : publisher->peerConnection()->transceivers()) {
    if (transceiver->mediaType() != rtc::MediaType::video) continue;
    for (const auto& layer : transceiver->receiver()->layers()) {
      if (layer.ssrc == ssrc) {
        return ReceivedStream{layer.rid, layer.ssrc, layer.packetsReceived, layer.framesReceived,
                              layer.keyFramesReceived};
      }
    }
  }
  return std::nullopt;
}

void PeerSession::sendKeyFrameRequest(std::uint32_t ssrc) {
  std::shared_ptr<Transport> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher = publisher_;
    if (closed_ || !publisher) return;
    if (keyFrameRequestFilter_ && !keyFrameRequestFilter_(ssrc)) {
      // Dropped on purpose (a test's lost request): it counts as sent.
      KeyFrameWant& want = keyFrameWants_[ssrc];
      want.lastSent = std::chrono::steady_clock::now();
      ++want.sent;
      return;
    }
  }
  bool sent = false;
  for (const auto& transceiver : publisher->peerConnection()->transceivers()) {
    if (transceiver->mediaType() != rtc::MediaType::video) continue;
    if (transceiver->receiver()->requestKeyFrameForSsrc(ssrc)) {
      sent = true;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = keyFrameWants_.find(ssrc);
  if (!sent) {
    if (it != keyFrameWants_.end()) keyFrameWants_.erase(it);  // the stream is gone
    return;
  }
  if (it == keyFrameWants_.end()) return;
  it->second.lastSent = std::chrono::steady_clock::now();
  ++it->second.sent;
  ++keyFramesRequested_[it->second.mid];
}

void PeerSession::followKeyFrameRequests() {
  std::shared_ptr<Transport> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher = publisher_;
  }
  if (!publisher) return;
  // Every video stream's keyframe count, and the line its packets name.
  struct Seen {
    std::string mid;
    std::uint64_t keyFrames = 0;
  };
  std::map<std::uint32_t, Seen> streams;
  for (const auto& transceiver : publisher->peerConnection()->transceivers()) {
    if (transceiver->mediaType() != rtc::MediaType::video) continue;
    for (const auto& layer : transceiver->receiver()->layers()) {
      if (layer.ssrc == 0) continue;
      streams[layer.ssrc] = {layer.mid.empty() ? transceiver->mid().value_or("") : layer.mid, layer.keyFramesReceived};
    }
  }
  std::vector<std::uint32_t> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [ssrc, seen] : streams) {
      // A new stream: the encoder's first keyframe may have come before
      // its packets reached us, and without one the stream is useless to
      // anyone who subscribes later.
      if (!ingestSeen_.insert(ssrc).second || seen.keyFrames > 0) continue;
      // Its first keyframe may still be on its way: asked for only if it
      // has not come in a retry interval.
      KeyFrameWant& want = keyFrameWants_[ssrc];
      want.mid = seen.mid;
      want.since = now;
      want.lastSent = now;
      want.keyFramesBefore = 0;
    }
    for (auto it = keyFrameWants_.begin(); it != keyFrameWants_.end();) {
      auto stream = streams.find(it->first);
      const bool arrived = stream != streams.end() && stream->second.keyFrames > it->second.keyFramesBefore;
      if (stream == streams.end() || arrived || now - it->second.since > kKeyFrameGiveUp) {
        if (!arrived && stream != streams.end()) {
          ZT_LOG_OBJ(LogLevel::debug, "PeerSession",
                     "No keyframe from SSRC " + std::to_string(it->first) + " after " +
                         std::to_string(it->second.sent) + " requests");
        }
        it = keyFrameWants_.erase(it);
        continue;
      }
      if (now - it->second.lastSent >= kKeyFrameRetry) due.push_back(it->first);
      ++it;
    }
  }
  for (std::uint32_t ssrc : due) sendKeyFrameRequest(ssrc);
}

std::uint64_t PeerSession::keyFramesRequested(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = keyFramesRequested_.find(mid);
  return it == keyFramesRequested_.end() ? 0 : it->second;
}

void PeerSession::setKeyFrameRequestFilter(std::function<bool(std::uint32_t ssrc)> filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  keyFrameRequestFilter_ = std::move(filter);
}

awaitable<void> PeerSession::tick() {
  auto self = shared_from_this();
  for (;;) {
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::chrono::steady_clock::now() - lastForwardAdded_ < kSourceLookWindow) {
        for (const auto& [sid, forward] : forwards_) busy = busy || !forward.receiver;
      }
      busy = busy || !keyFrameWants_.empty();
    }
    // A new forward waiting for its publisher's first packets binds as soon
    // as they come, and a keyframe asked for is followed closely: until
    // then a subscriber sees nothing. The rest is looked after at the
    // usual pace.
    co_await sleepFor(busy ? kBusyTickInterval : kTickInterval);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) co_return;
    }
    bindSources();
    followKeyFrameRequests();
  }
}

std::vector<ForwardedTrack> PeerSession::forwardedTracks() const {
  // The lock is held throughout, so the list shows the forwards of a single moment.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ForwardedTrack> out;
  for (const auto& [sid, forward] : forwards_) {
    ForwardedTrack view;
    view.trackSid = sid;
    view.publisherSid = forward.publisherSid;
    // Empty until negotiation has given the transceiver its mid.
    view.mid = forward.sender->transceiver()->mid().value_or("");
    view.rid = forward.rid;
    view.sourceSsrc = forward.sourceSsrc;
    view.ssrc = forward.sender->ssrc();
    view.payloadType = forward.sender->payloadType();
    view.packets = forward.sender->packetsSent();
    view.keyFrameRequests = forward.sender->keyFrameRequests();
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace zentrel::server

#include "server/peer_session.h"

#include <zentrel/logging.h>

#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <set>
#include <sstream>

namespace zentrel::server {

using boost::asio::awaitable;

namespace {

proto::SessionDescription toProto(const SessionDescription& description) {
  proto::SessionDescription out;
  out.set_type(std::string(SessionDescription::wireName(description.type).value_or("offer")));
  out.set_sdp(description.sdp);
  return out;
}

}  // namespace

std::shared_ptr<PeerSession> PeerSession::create(bool subscriberPrimary, SendSignal sendSignal, OnPacket onPacket,
                                                 OnMediaLines onMediaLines,
                                                 std::shared_ptr<std::atomic<int>> livePeers) {
  auto session = std::shared_ptr<PeerSession>(new PeerSession(subscriberPrimary));
  session->livePeers_ = std::move(livePeers);
  session->sendSignal_ = std::move(sendSignal);
  session->onPacket_ = std::move(onPacket);
  session->onMediaLines_ = std::move(onMediaLines);
  session->publisherChannels_ = DataChannelPair::create(session);
  session->subscriberChannels_ = DataChannelPair::create(session);
  auto body = [](std::shared_ptr<PeerSession> self) -> awaitable<void> {
    try {
      co_await self->start();
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, "PeerSession", std::string("Failed to set up peer connections: ") + e.what());
      self->ready_.resumeThrowing(std::current_exception());
    }
  };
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
      offer.sdp = session->annotateOffer(offer.sdp);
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

void PeerSession::enqueue(std::function<awaitable<void>(std::shared_ptr<PeerSession>)> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  auto step = [](std::shared_ptr<PeerSession> self, Task<void> previous,
                 std::function<awaitable<void>(std::shared_ptr<PeerSession>)> body) -> awaitable<void> {
    co_await previous.wait();
    try {
      co_await self->ready_.wait();
      co_await body(self);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::warning, "PeerSession", std::string("Peer step failed: ") + e.what());
    }
  };
  last_ = spawnTaskOn(queue_.executor, step(shared_from_this(), last_, std::move(body)));
}

void PeerSession::handleOffer(SessionDescription offer) {
  enqueue([offer = std::move(offer)](std::shared_ptr<PeerSession> self) -> awaitable<void> {
    std::shared_ptr<Transport> publisher;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      publisher = self->publisher_;
    }
    if (!publisher) co_return;
    std::vector<MediaLine> lines = parseMediaLines(offer.sdp);
    co_await prepareReceivers(publisher, lines);
    co_await publisher->setRemoteDescription(offer);
    SessionDescription answer = co_await publisher->createAnswer();
    co_await publisher->setLocalDescription(answer);
    proto::SignalResponse response;
    *response.mutable_answer() = toProto(answer);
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
          ZT_LOG_OBJ(LogLevel::warning, "PeerSession", "No receiving transceiver for m-line " + fresh[i]->mid);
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
  if (!publisher || mid.empty()) return out;
  // A stream belongs to the line its packets name; webrtcbin may have
  // handed it to another transceiver.
  for (const auto& transceiver : publisher->peerConnection()->transceivers()) {
    for (const auto& layer : transceiver->receiver()->layers()) {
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
    if (auto source = forward.source.lock()) source->requestKeyFrame(forward.sourceMid);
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
      co_return;
    }
    std::shared_ptr<Transport> transport;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      transport = target == proto::SUBSCRIBER ? self->subscriber_ : self->publisher_;
    }
    if (transport) co_await transport->addIceCandidate(std::move(candidate));
  };
  spawnTaskOn(queue_.executor, body(shared_from_this(), std::move(candidate), target));
}

namespace {

// Seconds a packet waits for the receiving participant's channels to open.
constexpr double kChannelOpenWait = 15.0;

awaitable<void> forward(std::shared_ptr<DataChannelPair> pair, proto::DataPacket packet) {
  try {
    co_await pair->send(packet);
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::debug, "PeerSession", std::string("Packet not forwarded: ") + e.what());
  }
}

}  // namespace

void PeerSession::sendPacket(proto::DataPacket packet) {
  auto pair = sendingChannels();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    // Behind held packets even once open, so the order stays the sender's.
    if (flushing_ || !pair->isOpen()) {
      heldPackets_.push_back(std::move(packet));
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
    open = false;
  }
  for (;;) {
    std::deque<proto::DataPacket> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (heldPackets_.empty() || closed_) {
        heldPackets_.clear();
        flushing_ = false;
        co_return;
      }
      batch.swap(heldPackets_);
    }
    if (!open) {
      ZT_LOG_OBJ(LogLevel::debug, "PeerSession",
                 "Packets not forwarded, channels did not open: " + std::to_string(batch.size()));
      continue;
    }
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

constexpr auto kKeyFrameInterval = std::chrono::milliseconds(500);
constexpr auto kTickInterval = std::chrono::milliseconds(250);
constexpr auto kSourceLookInterval = std::chrono::milliseconds(10);
constexpr auto kSourceLookWindow = std::chrono::seconds(5);

// Higher layers first; a rid this server does not know ranks lowest.
int layerRank(const std::string& rid) {
  if (rid == "f") return 3;
  if (rid == "h") return 2;
  if (rid == "q") return 1;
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
    auto add = [pc, codec] { return pc->addForwardingSender(codec); };
    std::shared_ptr<rtc::RtpForwardingSender> sender = co_await rtc::EngineQueue::shared().run(add);
    if (!sender) {
      ZT_LOG_OBJ(LogLevel::warning, "PeerSession", "Cannot forward track " + trackSid);
      co_return;
    }
    // A request of the subscriber's decoder becomes a fresh request of the
    // server's own to the publisher: one naming the subscriber's SSRC would
    // never reach it.
    auto sourceExecutor = source->queue_.executor;
    sender->setOnKeyFrameRequest([weakSource, sourceMid, sourceExecutor] {
      boost::asio::post(sourceExecutor, [weakSource, sourceMid] {
        if (auto publisher = weakSource.lock()) publisher->requestKeyFrame(sourceMid);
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
    }
    if (forward.receiver) forward.receiver->removePacketSink(forward.sender.get());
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

std::optional<PeerSession::SourceStream> PeerSession::bestStream(const std::string& mid) const {
  std::shared_ptr<Transport> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher = publisher_;
  }
  if (!publisher || mid.empty()) return std::nullopt;
  std::optional<SourceStream> best;
  int bestRank = -1;
  const auto transceivers = publisher->peerConnection()->transceivers();
  // A stream that names its line is placed by it; one whose packets have
  // not named it yet goes by the transceiver webrtcbin gave it.
  for (const bool byPacket : {true, false}) {
    for (const auto& transceiver : transceivers) {
      auto receiver = transceiver->receiver();
      for (const auto& layer : receiver->layers()) {
        if (layer.ssrc == 0) continue;
        const bool ours = byPacket ? layer.mid == mid : layer.mid.empty() && transceiver->mid() == mid;
        if (!ours || layerRank(layer.rid) < bestRank) continue;
        bestRank = layerRank(layer.rid);
        best = SourceStream{receiver, layer.ssrc, layer.rid};
      }
    }
    if (best) return best;
  }
  return best;
}

void PeerSession::bindSources() {
  std::vector<Forward> forwards;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [sid, forward] : forwards_) forwards.push_back(forward);
  }
  // The sources are read with no lock held: two participants may forward
  // to each other.
  for (const auto& forward : forwards) {
    auto source = forward.source.lock();
    if (!source) continue;
    auto best = source->bestStream(forward.sourceMid);
    if (!best || (best->receiver == forward.receiver && best->ssrc == forward.sourceSsrc)) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = forwards_.find(forward.trackSid);
      if (it == forwards_.end() || it->second.sender != forward.sender) continue;
      it->second.receiver = best->receiver;
      it->second.sourceSsrc = best->ssrc;
      it->second.rid = best->rid;
    }
    if (forward.receiver) forward.receiver->removePacketSink(forward.sender.get());
    if (!best->receiver->addPacketSink(best->ssrc, forward.sender)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = forwards_.find(forward.trackSid); it != forwards_.end() && it->second.sender == forward.sender) {
        it->second.receiver.reset();
        it->second.sourceSsrc = 0;
      }
      continue;
    }
    ZT_LOG_OBJ(LogLevel::debug, "PeerSession",
               "Track " + forward.trackSid + " forwards layer '" + best->rid + "' (SSRC " +
                   std::to_string(best->ssrc) + ")");
    // The subscriber decodes from the next keyframe on.
    source->requestKeyFrame(forward.sourceMid);
  }
}

void PeerSession::requestKeyFrame(const std::string& mid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    KeyFrameGate& gate = keyFrameGates_[mid];
    const auto now = std::chrono::steady_clock::now();
    if (gate.sent > 0 && now - gate.lastSent < kKeyFrameInterval) {
      // Decoders ask often; the last request of a burst is sent once the
      // interval has passed.
      gate.pending = true;
      return;
    }
  }
  sendCountedKeyFrameRequest(mid);
}

void PeerSession::sendCountedKeyFrameRequest(const std::string& mid) {
  // A request that reached no stream (none has arrived yet) does not hold
  // back the one made once the stream is there.
  if (!sendKeyFrameRequest(mid)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  KeyFrameGate& gate = keyFrameGates_[mid];
  gate.lastSent = std::chrono::steady_clock::now();
  gate.pending = false;
  ++gate.sent;
}

bool PeerSession::sendKeyFrameRequest(const std::string& mid) {
  std::shared_ptr<Transport> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher = publisher_;
  }
  if (!publisher) return false;
  bool sent = false;
  // Every layer of the line: each subscriber may be on another one.
  for (const auto& transceiver : publisher->peerConnection()->transceivers()) {
    auto receiver = transceiver->receiver();
    for (const auto& layer : receiver->layers()) {
      const bool ours = layer.mid.empty() ? transceiver->mid() == mid : layer.mid == mid;
      if (ours && layer.ssrc != 0) sent = receiver->requestKeyFrameForSsrc(layer.ssrc) || sent;
    }
  }
  return sent;
}

std::uint64_t PeerSession::keyFramesRequested(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = keyFrameGates_.find(mid);
  return it == keyFrameGates_.end() ? 0 : it->second.sent;
}

awaitable<void> PeerSession::tick() {
  auto self = shared_from_this();
  for (;;) {
    bool waitingForSource = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::chrono::steady_clock::now() - lastForwardAdded_ < kSourceLookWindow) {
        for (const auto& [sid, forward] : forwards_) waitingForSource = waitingForSource || !forward.receiver;
      }
    }
    // A new forward waiting for its publisher's first packets binds as soon
    // as they come: until then its subscriber sees nothing. One whose
    // publisher sends nothing for long is looked after at the usual pace.
    co_await sleepFor(waitingForSource ? kSourceLookInterval : kTickInterval);
    std::vector<std::string> due;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) co_return;
      const auto now = std::chrono::steady_clock::now();
      for (auto& [mid, gate] : keyFrameGates_) {
        if (!gate.pending || now - gate.lastSent < kKeyFrameInterval) continue;
        gate.pending = false;
        due.push_back(mid);
      }
    }
    for (const auto& mid : due) sendCountedKeyFrameRequest(mid);
    bindSources();
  }
}

std::vector<ForwardedTrack> PeerSession::forwardedTracks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ForwardedTrack> out;
  for (const auto& [sid, forward] : forwards_) {
    ForwardedTrack view;
    view.trackSid = sid;
    view.publisherSid = forward.publisherSid;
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

std::string PeerSession::annotateOffer(const std::string& sdp) const {
  struct Named {
    std::string mid;
    std::string ssrc;
    std::string msid;
  };
  std::vector<Named> named;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [sid, forward] : forwards_) {
      named.push_back({forward.sender->transceiver()->mid().value_or(""), std::to_string(forward.sender->ssrc()),
                       forward.publisherSid + "|" + sid + " " + sid});
    }
  }
  if (named.empty()) return sdp;
  // Sections of the offer: the session part, then one per m-line.
  std::vector<std::vector<std::string>> sections(1);
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.rfind("m=", 0) == 0) sections.emplace_back();
    sections.back().push_back(line);
  }
  std::string out;
  for (auto& section : sections) {
    std::string mid;
    bool hasMsid = false;
    std::vector<std::string> ssrcs;
    for (const auto& line : section) {
      if (line.rfind("a=mid:", 0) == 0) mid = line.substr(6);
      if (line.rfind("a=msid:", 0) == 0) hasMsid = true;
      if (line.rfind("a=ssrc:", 0) == 0) ssrcs.push_back(line.substr(7, line.find(' ') - 7));
    }
    const Named* match = nullptr;
    if (section.front().rfind("m=", 0) == 0 && !hasMsid) {
      for (const auto& candidate : named) {
        const bool bySsrc = std::find(ssrcs.begin(), ssrcs.end(), candidate.ssrc) != ssrcs.end();
        if (bySsrc || (!candidate.mid.empty() && candidate.mid == mid)) match = &candidate;
        if (bySsrc) break;
      }
    }
    for (const auto& line : section) {
      out += line + "\r\n";
      if (match && line.rfind("a=mid:", 0) == 0) out += "a=msid:" + match->msid + "\r\n";
    }
  }
  return out;
}

}  // namespace zentrel::server

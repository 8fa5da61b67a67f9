#include "server/peer_session.h"

#include <zentrel/logging.h>

#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"

#include <set>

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
                                                 OnMediaLines onMediaLines) {
  auto session = std::shared_ptr<PeerSession>(new PeerSession(subscriberPrimary));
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
  auto subscriber = co_await Transport::create(configuration, proto::SUBSCRIBER, subscriberPrimary_, self);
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
    if (subscriber) co_await subscriber->setRemoteDescription(answer);
  });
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
    // Connections first, then the channels: a channel closed on a live
    // connection sends the participant a stream reset, which webrtcbin
    // 1.22's sctpdec can crash on.
    if (publisher) co_await publisher->close();
    if (subscriber) co_await subscriber->close();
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

}  // namespace zentrel::server

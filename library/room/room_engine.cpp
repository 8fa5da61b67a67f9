// The room's transports: configuring them from the server's connect
// response and asking the publisher to negotiate.
#include "room/room_impl.h"
#include "signal/redaction.h"
#include "signal/url.h"

#include <zentrel/logging.h>

#include <type_traits>

namespace zentrel {

using boost::asio::awaitable;

namespace {

// Serves both join and reconnect responses, so a resumed session gets its ICE settings by the same
// rules as a new one.
rtc::Configuration makeConfiguration(const google::protobuf::RepeatedPtrField<proto::ICEServer>& serverIceServers,
                                     const proto::ClientConfiguration& clientConfiguration,
                                     const ConnectOptions& options, const std::string& signalUrl) {
  rtc::Configuration configuration;
  configuration.sdpSemantics = rtc::SdpSemantics::unifiedPlan;
  configuration.continualGatheringPolicy = rtc::ContinualGatheringPolicy::gatherContinually;
  configuration.candidateNetworkPolicy = rtc::CandidateNetworkPolicy::all;
  configuration.tcpCandidatePolicy = rtc::TcpCandidatePolicy::enabled;
  // A non-empty list in the options replaces the server's list entirely; the two are never merged.
  // One server in the options and three in the response give one.
  if (!options.iceServers.empty()) {
    for (const auto& server : options.iceServers) {
      configuration.iceServers.push_back({server.urls, server.username, server.credential});
    }
  } else {
    for (const auto& server : serverIceServers) {
      rtc::IceServer converted;
      converted.urls.assign(server.urls().begin(), server.urls().end());
      // An unset protobuf string reads as empty, so empty credentials leave the field at its
      // default.
      if (!server.username().empty()) converted.username = server.username();
      if (!server.credential().empty()) converted.credential = server.credential();
      configuration.iceServers.push_back(std::move(converted));
    }
  }
  // The server can only tighten the policy: ENABLED forces relay, and any other value, unset
  // included, keeps the caller's choice. The cast needs both enums to number their policies alike.
  configuration.iceTransportPolicy = clientConfiguration.force_relay() == proto::ENABLED
                                         ? rtc::IceTransportPolicy::relay
                                         : static_cast<rtc::IceTransportPolicy>(options.iceTransportPolicy);
  // A server on this machine offers loopback candidates, which ICE would not
  // pair otherwise; the other interfaces stay for a server reached through
  // a forwarded port.
  const auto url = Url::parse(signalUrl);
  configuration.gatherOnLoopback = url && url->isLoopbackHost();
  return configuration;
}

}  // namespace

// A reconnect response reconfigures the transports already there, while a join builds a new pair.
// The new pair enters `state_` only after the last suspension, so a creation that throws leaves no
// transport there.
awaitable<bool> Room::Impl::configureTransports(SignalConnectResponse response, std::string signalUrl) {
  const auto connectOptions = state_.connectOptions;

  if (auto* reconnect = std::get_if<proto::ReconnectResponse>(&response)) {
    ZT_LOG_OBJ(LogLevel::debug, "Room", "[Connect] Configuring transports with RECONNECT response...");
    const auto configuration =
        makeConfiguration(reconnect->ice_servers(), reconnect->client_configuration(), connectOptions, signalUrl);
    // Local copies keep both transports alive across the waits below, during which other work on
    // the queue may change `state_`.
    const auto publisher = state_.publisher;
    const auto subscriber = state_.subscriber;
    if (subscriber) co_await subscriber->setConfiguration(configuration);
    if (publisher) co_await publisher->setConfiguration(configuration);
    co_return false;
  }

  const auto& join = std::get<proto::JoinResponse>(response);
  ZT_LOG_OBJ(LogLevel::debug, "Room", "Configuring transports with JOIN response...");
  // One existing transport is enough to ignore a repeated join, and false keeps the caller from
  // negotiating again.
  if (state_.publisher || state_.subscriber) {
    ZT_LOG_OBJ(LogLevel::debug, "Room", "Transports are already configured");
    co_return false;
  }

  const bool subscriberPrimary = join.subscriber_primary();
  ZT_LOG_OBJ(LogLevel::debug, "Room", std::string("subscriberPrimary: ") + (subscriberPrimary ? "true" : "false"));
  const auto configuration = makeConfiguration(join.ice_servers(), join.client_configuration(), connectOptions, signalUrl);

  auto self = shared_from_this();
  // The flags are opposites, so exactly one transport of the pair is primary.
  auto subscriber = co_await Transport::create(configuration, proto::SUBSCRIBER, subscriberPrimary, self);
  auto publisher = co_await Transport::create(configuration, proto::PUBLISHER, !subscriberPrimary, self);

  // The room owns the publisher and the publisher keeps this callback, so a strong capture would
  // form a cycle and neither would be freed.
  std::weak_ptr<Impl> weak = self;
  publisher->setOnOffer([weak](SessionDescription offer) -> awaitable<void> {
    auto room = weak.lock();
    if (!room) co_return;
    ZT_LOG_OBJ(LogLevel::debug, "Room", "Publisher onOffer " + Redaction::sdp(offer.sdp));
    co_await room->signalClient->sendOffer(std::move(offer));
  });

  rtc::DataChannelConfiguration reliableConfiguration;
  reliableConfiguration.isOrdered = true;
  reliableConfiguration.maxRetransmits = -1;
  rtc::DataChannelConfiguration lossyConfiguration;
  lossyConfiguration.isOrdered = true;
  // With no retransmits a lost packet is skipped, while ordering still stops an older packet
  // arriving after a newer one.
  lossyConfiguration.maxRetransmits = 0;
  // An offer describes data channels only if one exists when it is made, so both are created
  // before negotiation is requested.
  auto reliable = co_await publisher->dataChannel(DataChannelPair::reliableLabel, reliableConfiguration);
  auto lossy = co_await publisher->dataChannel(DataChannelPair::lossyLabel, lossyConfiguration);
  for (const auto& channel : {reliable, lossy}) {
    ZT_LOG_OBJ(LogLevel::debug, "Room",
               "dataChannel." + channel->label() + " : " + std::to_string(channel->channelId()));
  }
  // Set before the publisher is published: `handOver` goes on to these channels once its snapshot
  // shows a publisher.
  publisherDataChannel->setReliable(reliable);
  publisherDataChannel->setLossy(lossy);

  state_.publisher = publisher;
  state_.subscriber = subscriber;
  state_.isSubscriberPrimary = subscriberPrimary;
  publish();

  ZT_LOG_OBJ(LogLevel::debug, "Room",
             std::string("[Connect] Fast publish enabled: ") + (join.fast_publish() ? "true" : "false"));
  // A primary publisher must negotiate at once. With the subscriber primary, only fast publish
  // asks for it; otherwise the first send triggers it through `handOver`.
  co_return !subscriberPrimary || join.fast_publish();
}

// Reads the snapshot rather than `state_`, so the send runner can call it off the room's queue.
std::shared_ptr<Transport> Room::Impl::requirePublisher() const {
  auto publisher = snapshot()->publisher;
  if (!publisher) {
    ZT_LOG_OBJ(LogLevel::error, "Room", "Publisher is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "Publisher is nil");
  }
  return publisher;
}

// Without a publisher this throws before anything is scheduled. Negotiation is scheduled on the
// calling thread, but `hasPublished` belongs to the room's queue and is set there later.
void Room::Impl::publisherShouldNegotiate() {
  ZT_LOG_OBJ(LogLevel::debug, "Room", "publisherShouldNegotiate()");
  auto publisher = requirePublisher();
  publisher->scheduleNegotiation();
  enqueue([publisher](Impl& self) {
    if (self.state_.publisher != publisher) return;  // a later session's
    self.state_.hasPublished = true;
    self.publish();
  });
}

}  // namespace zentrel

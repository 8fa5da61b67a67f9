// Prints how long the local server's thread takes to handle requests at
// the limits it takes (server/request_limits.h), in a room of 50
// participants: the room manager driven in this process with connections
// that encode every response as the real ones do, timed from the request's
// bytes to its last response (median and maximum of 20), next to a ping in
// the same run. Requests: add_track at every limit, one with 40,000 codecs
// (refused; once quadratic, it held the thread for 1.4 s), a metadata
// update at every limit (sent on to the whole room), a subscription naming
// 1,024 tracks and subscription permissions naming 1,024 participants.
// Peer connections are off, so what needs them (forwarding, track
// settings) is not measured here, nor the sockets' writes.
#include <zentrel/logging.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_result.h"
#include "bench_stats.h"
#include "protocol/signal_codec.h"
#include "server/access_token.h"
#include "server/request_limits.h"
#include "server/room_manager.h"

namespace {

using zentrel::bench::Clock;
namespace proto = zentrel::proto;
namespace server = zentrel::server;

// A participant's signal connection as the server's thread sees it: each
// response is encoded, as the real connection does before queueing it, and
// then dropped.
class CountingConnection : public server::SignalConnection {
 public:
  void send(const proto::SignalResponse& response) override {
    bytes += zentrel::SignalCodec::encode(response).size();
    ++messages;
  }
  void close() override {}
  std::string remoteAddress() const override { return "127.0.0.1:1"; }

  std::size_t bytes = 0;
  std::size_t messages = 0;
};

std::string text(std::size_t bytes, char fill) { return std::string(bytes, fill); }

proto::SignalRequest addTrackAtLimits(int round) {
  proto::SignalRequest request;
  auto* track = request.mutable_add_track();
  track->set_cid(text(server::kMaxClientIdBytes - 4, 'c') + std::to_string(1000 + round));
  track->set_name(text(server::kMaxTrackNameBytes, 'n'));
  track->set_stream(text(server::kMaxClientIdBytes, 's'));
  track->set_type(proto::VIDEO);
  for (std::size_t i = 0; i < server::kMaxLayersPerTrack; ++i) {
    auto* layer = track->add_layers();
    layer->set_quality(static_cast<proto::VideoQuality>(i));
    layer->set_width(static_cast<std::uint32_t>(320 << i));
    layer->set_height(static_cast<std::uint32_t>(180 << i));
  }
  for (std::size_t i = 0; i < server::kMaxCodecsPerTrack; ++i) {
    auto* codec = track->add_simulcast_codecs();
    codec->set_codec(text(server::kMaxCodecNameBytes - 1, 'a') + std::to_string(i));
    codec->set_cid(text(server::kMaxClientIdBytes - 1, 'd') + std::to_string(i));
  }
  return request;
}

proto::SignalRequest addTrackWithManyCodecs(int) {
  proto::SignalRequest request;
  request.mutable_add_track()->set_cid("many-codecs");
  request.mutable_add_track()->set_type(proto::VIDEO);
  for (int i = 0; i < 40000; ++i)
    request.mutable_add_track()->add_simulcast_codecs()->set_codec("c" + std::to_string(i));
  return request;
}

proto::SignalRequest metadataAtLimits(int round) {
  proto::SignalRequest request;
  auto* update = request.mutable_update_metadata();
  const char fill = static_cast<char>('a' + round % 2);  // a change every time
  update->set_name(text(server::kMaxNameBytes, fill));
  update->set_metadata(text(server::kMaxMetadataBytes, fill));
  for (std::size_t i = 0; i < server::kMaxAttributes; ++i) {
    const std::string key = std::to_string(i);
    (*update->mutable_attributes())[key + text(server::kMaxAttributeKeyBytes - key.size(), 'k')] =
        text(server::kMaxAttributeValueBytes, fill);
  }
  return request;
}

proto::SignalRequest subscriptionAtLimits(int) {
  proto::SignalRequest request;
  request.mutable_subscription()->set_subscribe(true);
  for (std::size_t i = 0; i < server::kMaxTrackReferences; ++i) {
    request.mutable_subscription()->add_track_sids("TR_" + std::to_string(i));
  }
  return request;
}

proto::SignalRequest permissionAtLimits(int) {
  proto::SignalRequest request;
  for (std::size_t i = 0; i < server::kMaxParticipantReferences; ++i) {
    auto* entry = request.mutable_subscription_permission()->add_track_permissions();
    entry->set_participant_identity("member-" + std::to_string(i));
    entry->add_track_sids("TR_" + std::to_string(i));
  }
  return request;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zentrel::logging::bootstrap(std::make_shared<zentrel::StreamLogHandler>(
      zentrel::StreamLogHandler::Stream::standardError, zentrel::LogLevel::warning));
  boost::asio::io_context unused;  // timers only; none runs here
  server::ServerOptions options;
  options.apiKey = "bench";
  options.apiSecret = "bench-secret-bench-secret-bench-secret";
  options.departureTimeout = 0;
  server::RoomManager rooms(unused.get_executor(), options);
  rooms.setNegotiates(false);

  constexpr int members = 50;
  constexpr int rounds = 20;
  std::vector<std::shared_ptr<CountingConnection>> room;
  for (int i = 0; i < members; ++i) {
    server::AccessTokenClaims claims;
    claims.apiKey = options.apiKey;
    claims.identity = "member-" + std::to_string(i);
    claims.grant.room = "bench";
    claims.expiresAt = server::AccessToken::nowSeconds() + 3600;
    auto connection = std::make_shared<CountingConnection>();
    rooms.onOpen(connection,
                 {{"access_token", server::AccessToken::mint(claims, options.apiSecret)}, {"protocol", "12"}});
    room.push_back(std::move(connection));
  }
  CountingConnection& sender = *room.front();

  struct Figures {
    double median;
    double max;
    std::size_t messagesOut;
    std::size_t bytesOut;
  };
  // The server's thread handling each request from the sender, decoding
  // included, and what it sent in answer to the whole room.
  auto measure = [&](const std::function<proto::SignalRequest(int)>& make) {
    std::vector<std::string> encoded;
    for (int round = 0; round < rounds; ++round) encoded.push_back(zentrel::SignalCodec::encode(make(round)));
    std::size_t messagesBefore = 0;
    std::size_t bytesBefore = 0;
    for (const auto& member : room) {
      messagesBefore += member->messages;
      bytesBefore += member->bytes;
    }
    std::vector<double> millis;
    for (const auto& data : encoded) {
      const auto start = Clock::now();
      rooms.onMessage(sender, data, false);
      millis.push_back(zentrel::bench::millisSince(start));
    }
    std::size_t messagesAfter = 0;
    std::size_t bytesAfter = 0;
    for (const auto& member : room) {
      messagesAfter += member->messages;
      bytesAfter += member->bytes;
    }
    return Figures{zentrel::bench::median(millis), *std::max_element(millis.begin(), millis.end()),
                   (messagesAfter - messagesBefore) / rounds, (bytesAfter - bytesBefore) / rounds};
  };
  auto ping = [](int round) {
    proto::SignalRequest request;
    request.set_ping(round);
    return request;
  };
  const Figures pings = measure(ping);
  std::printf("server_request: a ping in a room of %d: median %.3f ms, max %.3f ms\n", members, pings.median,
              pings.max);

  struct Request {
    std::string name;
    std::function<proto::SignalRequest(int)> make;
  };
  const std::vector<Request> requests = {
      {"add_track at the limits", addTrackAtLimits},
      {"add_track with 40,000 codecs (refused)", addTrackWithManyCodecs},
      {"metadata update at the limits", metadataAtLimits},
      {"subscription naming 1,024 tracks", subscriptionAtLimits},
      {"permissions naming 1,024 participants", permissionAtLimits},
  };
  for (const auto& request : requests) {
    const Figures figures = measure(request.make);
    std::printf(
        "server_request: %s (%zu bytes): median %.3f ms, max %.3f ms on the server's thread; %zu messages, %zu bytes "
        "sent\n",
        request.name.c_str(), request.make(0).ByteSizeLong(), figures.median, figures.max, figures.messagesOut,
        figures.bytesOut);
    zentrel::bench::reportResult("server_request", {request.name + ", median", figures.median, "ms"},
                                 zentrel::bench::Measure{"a ping, median", pings.median, "ms"});
  }
  rooms.shutdown();
  return 0;
}

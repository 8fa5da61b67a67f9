#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/access_token.h"
#include "server/room_manager.h"
#include "server/server_options.h"

namespace zentrel::server {

/// The local development server: signaling over WebSocket (ws or wss) for
/// rooms of participants, on a thread of its own. Tests start it in-process
/// on a free loopback port.
class Server {
 public:
  /// Starts listening and returns once it does. Throws `std::runtime_error`
  /// (bad address, port in use, unreadable TLS identity, no API secret).
  static std::unique_ptr<Server> start(ServerOptions options);

  /// Stops (see `stop`).
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Tells every participant the server is shutting down, closes every
  /// connection and stops the thread. Safe to call more than once.
  void stop();

  std::uint16_t port() const { return port_; }
  /// The URL clients connect to: "ws://host:port" or "wss://host:port".
  std::string url() const;
  const ServerOptions& options() const { return options_; }

  /// A token for this server's key: `identity` may join `room` for `ttl`.
  std::string mintToken(const std::string& identity, const std::string& room,
                        std::chrono::seconds ttl = std::chrono::hours(1), RoomGrant grant = {}) const;

  // Test switches, any thread.
  /// Whether keep-alive pings are answered (default true).
  void setAnswersPings(bool answers) {
    if (rooms_) rooms_->setAnswersPings(answers);
  }
  /// Answers keep-alive pings only after this delay (default none).
  void setPingAnswerDelay(std::chrono::milliseconds delay) {
    if (rooms_) rooms_->setPingAnswerDelay(delay);
  }
  /// Whether a join is answered with a join response (default true).
  /// Whether peer connections are negotiated (default true); without, a
  /// client's transports never connect. Applies to later joins.
  void setNegotiates(bool negotiates) {
    if (rooms_) rooms_->setNegotiates(negotiates);
  }
  void setAnswersJoin(bool answers) {
    if (rooms_) rooms_->setAnswersJoin(answers);
  }
  /// Sees every request a participant sends, on the server's thread.
  void setRequestObserver(RoomManager::RequestObserver observer) {
    if (rooms_) rooms_->setRequestObserver(std::move(observer));
  }

  /// Sends `response` `count` times to one participant, as fast as its
  /// connection takes them (a misbehaving server, for tests). Any thread.
  void flood(const std::string& room, const std::string& identity, proto::SignalResponse response, int count);

  // Test hooks, any thread (they wait for the server's thread).
  /// A participant's tracks, announced or still waiting for their m-line,
  /// each with what was received of it per stream (simulcast layer).
  std::vector<RoomManager::TrackView> tracks(const std::string& room, const std::string& identity) const;
  /// The subscription permissions a participant last sent, if any.
  std::optional<proto::SubscriptionPermission> subscriptionPermission(const std::string& room,
                                                                      const std::string& identity) const;
  /// Server-side mute of a participant's track (the participant is told);
  /// false when there is no such track.
  bool muteTrack(const std::string& room, const std::string& identity, const std::string& trackSid, bool muted);
  /// Server-side unpublish of a participant's track (the participant is
  /// told); false when there is no such track.
  bool unpublishTrack(const std::string& room, const std::string& identity, const std::string& trackSid);

  /// What the server forwards to a participant, per track: packets and
  /// the keyframe requests of the participant it relayed.
  std::vector<ForwardedTrack> forwardedTracks(const std::string& room, const std::string& identity) const;
  /// Keyframe requests to a participant for a stream that `filter` refuses
  /// are lost on the way (the server believes them sent); false when there
  /// is no such participant.
  bool setKeyFrameRequestFilter(const std::string& room, const std::string& identity,
                                std::function<bool(std::uint32_t ssrc)> filter);
  /// The tracks a participant is subscribed to (and allowed to receive).
  std::vector<std::string> subscribedTracks(const std::string& room, const std::string& identity) const;
  /// The server's open peer connections (two per participant with a
  /// session, until closed after it leaves).
  int livePeerConnections() const { return rooms_ ? rooms_->livePeerConnections() : 0; }

  /// What the connections have met of their limits so far (zeros once
  /// stopped). Any thread.
  ConnectionStats connectionStats() const;

  /// The identities present in a room, in joining order. Any thread.
  std::vector<std::string> identities(const std::string& room) const;

  struct Runtime;

 private:
  // Runs `f` on the server's thread and returns its result; `fallback`
  // once stopped.
  template <class R, class F>
  R onServerThread(R fallback, F f) const;

  explicit Server(ServerOptions options);

  ServerOptions options_;
  std::unique_ptr<Runtime> runtime_;
  RoomManager* rooms_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace zentrel::server

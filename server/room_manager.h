#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/media_lines.h"
#include "server/peer_session.h"
#include "server/server_options.h"
#include "server/server_room.h"
#include "server/signal_handler.h"
#include "support/task.h"
#include "zentrel_rtc.pb.h"

namespace zentrel::server {

/// The server's rooms and participants: admits participants by token, joins
/// and resumes sessions, answers keep-alive pings, handles leaves and tells
/// every participant about the others. Runs on the server's single thread
/// except where noted.
class RoomManager : public SignalHandler {
 public:
  /// Sees every request a participant sends, on the server's thread.
  using RequestObserver = std::function<void(const std::string& identity, const proto::SignalRequest& request)>;

  RoomManager(boost::asio::any_io_executor executor, ServerOptions options);
  ~RoomManager() override;

  // SignalHandler
  HttpAnswer validate(const QueryItems& query) override;
  std::optional<HttpAnswer> checkUpgrade(const QueryItems& query) override;
  void onOpen(const std::shared_ptr<SignalConnection>& connection, const QueryItems& query) override;
  void onMessage(SignalConnection& connection, std::string_view data, bool isText) override;
  void onClose(SignalConnection& connection) override;

  /// Tells every participant that the server is going away, closes their
  /// connections and forgets every room.
  void shutdown();
  /// Waits (up to `limit`) until the peer connections of departed
  /// participants are closed.
  void waitForClosedPeers(std::chrono::milliseconds limit);

  /// The identities in a room, in joining order.
  std::vector<std::string> identities(const std::string& room) const;
  /// A participant's tracks with what was received of each (test hook).
  struct TrackView {
    proto::TrackInfo info;
    bool announced = false;
    std::vector<ReceivedStream> streams;
    /// Keyframe requests the server sent the participant for this track
    /// (its own, and those it relayed for subscribers, throttled).
    std::uint64_t keyFramesRequested = 0;
  };
  std::vector<TrackView> tracks(const std::string& room, const std::string& identity) const;
  std::optional<proto::SubscriptionPermission> subscriptionPermission(const std::string& room,
                                                                      const std::string& identity) const;
  /// Mutes or unmutes a participant's track as the server: the participant
  /// is told, and everyone sees the track's new state. False when there is
  /// no such track.
  bool muteTrack(const std::string& room, const std::string& identity, const std::string& trackSid, bool muted);
  /// Unpublishes a participant's track as the server: the participant is
  /// told, and the track leaves its info. False when there is no such track.
  bool unpublishTrack(const std::string& room, const std::string& identity, const std::string& trackSid);
  /// Pairs a participant's tracks with the m-lines of a publisher offer, as
  /// its peer session does once it has answered the offer (test hook, for a
  /// room manager that does not negotiate). False when there is no such
  /// participant.
  bool applyOfferedMediaLines(const std::string& room, const std::string& identity, std::vector<MediaLine> lines);
  /// What the server forwards to a participant, per track (test hook).
  bool setKeyFrameRequestFilter(const std::string& room, const std::string& identity,
                                std::function<bool(std::uint32_t ssrc)> filter);
  std::vector<ForwardedTrack> forwardedTracks(const std::string& room, const std::string& identity) const;
  /// The track sids a participant is subscribed to and allowed to receive.
  std::vector<std::string> subscribedTracks(const std::string& room, const std::string& identity) const;
  /// The server's peer connections open now. Any thread.
  int livePeerConnections() const { return livePeers_->load(); }
  /// Sends `response` `count` times to one participant (test switch).
  void flood(const std::string& room, const std::string& identity, const proto::SignalResponse& response, int count);

  // Any thread:
  void setAnswersPings(bool answers) { answersPings_ = answers; }
  void setAnswersJoin(bool answers) { answersJoin_ = answers; }
  void setNegotiates(bool negotiates) { negotiates_ = negotiates; }
  void setPingAnswerDelay(std::chrono::milliseconds delay) { pingAnswerDelayMs_ = delay.count(); }
  void setRequestObserver(RequestObserver observer);

 private:
  struct Admission {
    std::optional<AccessTokenClaims> claims;
    std::string refusal;
  };

  Admission admit(const QueryItems& query) const;
  void join(const std::shared_ptr<SignalConnection>& connection, const AccessTokenClaims& claims, int protocol,
            bool autoSubscribe);
  void resume(const std::shared_ptr<SignalConnection>& connection,
              const std::shared_ptr<ServerParticipant>& participant);
  // Takes the participant out of its room and tells the others.
  void depart(const std::shared_ptr<ServerParticipant>& participant, proto::DisconnectReason reason);
  void answerPing(ServerParticipant& participant, const proto::SignalRequest& request);
  // Applies a participant's change of its own name, metadata or attributes
  // when its grant allows it, and tells the room.
  void updateMetadata(const std::shared_ptr<ServerParticipant>& participant,
                      const proto::UpdateParticipantMetadata& update);
  void simulate(const std::shared_ptr<ServerParticipant>& participant, const proto::SimulateScenario& scenario);
  // Answers a request past a limit with a request response LIMIT_EXCEEDED
  // (`requestId` 0 for requests that carry none) and logs why; `request`
  // names it for the log ("a track").
  void refuse(const ServerParticipant& participant, std::string_view request, std::uint32_t requestId,
              const std::string& why);
  // Sends `response` about `participant` to everyone in its room, or only to
  // the participant itself while it is hidden.
  void tellRoom(const ServerParticipant& participant, const proto::SignalResponse& response);
  // Hands a packet from `sender` to the other participants it is for, as
  // coming from `sender` whatever identity it claims.
  void forward(const std::shared_ptr<ServerParticipant>& sender, proto::DataPacket packet);
  // Accepts a track the participant asks to publish; announced once its
  // m-line is negotiated.
  void addTrack(const std::shared_ptr<ServerParticipant>& participant, const proto::AddTrackRequest& request);
  // Matches the participant's tracks to the m-lines of its latest offer:
  // a requested track whose line now sends is announced, an announced one
  // whose line stopped sending (or is gone) is unpublished.
  void applyMediaLines(const std::shared_ptr<ServerParticipant>& participant, std::vector<MediaLine> lines);
  void updateSubscription(const std::shared_ptr<ServerParticipant>& participant,
                          const proto::UpdateSubscription& update);
  // Chooses the simulcast layer forwarded to the participant from the
  // size or quality it asks for.
  void updateTrackSettings(ServerParticipant& participant, const proto::UpdateTrackSettings& settings);
  // Brings what the room forwards in line with who wants which track and
  // who may have it: starts and stops forwarding, and tells subscribers of
  // permissions and publishers of new subscriptions.
  void reconcile(const std::string& roomName);
  // Returns whether the track's state changed.
  bool setMuted(ServerParticipant& participant, ServerTrack& track, bool muted);
  std::shared_ptr<ServerParticipant> find(const std::string& room, const std::string& identity) const;
  void startPeer(const std::shared_ptr<ServerParticipant>& participant);
  void closePeer(ServerParticipant& participant);
  proto::JoinResponse joinResponse(const ServerRoom& room, const ServerParticipant& participant) const;
  static void sendLeave(SignalConnection& connection, proto::DisconnectReason reason, bool canReconnect,
                        proto::LeaveRequest::Action action);

  boost::asio::any_io_executor executor_;
  const ServerOptions options_;
  const std::string nodeId_;
  std::map<std::string, std::shared_ptr<ServerRoom>> rooms_;  // by name
  std::unordered_map<const SignalConnection*, std::shared_ptr<ServerParticipant>> byConnection_;
  std::atomic<bool> answersPings_{true};
  std::atomic<bool> answersJoin_{true};
  std::atomic<bool> negotiates_{true};
  std::atomic<std::int64_t> pingAnswerDelayMs_{0};
  mutable std::mutex observerMutex_;
  RequestObserver observer_;
  const std::shared_ptr<std::atomic<int>> livePeers_ = std::make_shared<std::atomic<int>>(0);
  std::mutex closingMutex_;
  std::vector<TaskHandle> closingPeers_;
};

}  // namespace zentrel::server

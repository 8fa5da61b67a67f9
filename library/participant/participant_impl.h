#pragma once

#include <zentrel/connection_state.h>
#include <zentrel/participant.h>
#include <zentrel/participant_delegate.h>
#include <zentrel/participant_track_permission.h>
#include <zentrel/room.h>
#include <zentrel/subscription.h>
#include <zentrel/audio_publish_options.h>
#include <zentrel/video_publish_options.h>
#include <zentrel/video_codec.h>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "participant/participant_room.h"
#include "support/executors.h"
#include "support/multicast_delegate.h"
#include "support/serial_runner_actor.h"
#include "support/state_sync.h"
#include "zentrel_models.pb.h"

namespace zentrel {

class LocalParticipant;
class LocalTrackPublication;
class Track;
class RemoteParticipant;
class RemoteTrackPublication;
namespace rtc {
class MediaStreamTrack;
class RtpReceiver;
}  // namespace rtc

/// Values of a participant that only the library reads.
struct ParticipantInternalState {
  /// The video codecs the server allows for publishing.
  std::vector<VideoCodec> enabledPublishVideoCodecs;
  /// Who may subscribe to the local participant's tracks, as last set.
  bool allParticipantsAllowed = true;
  std::vector<ParticipantTrackPermission> trackPermissions;
  bool operator==(const ParticipantInternalState&) const = default;
};

/// The state and delegates behind a `Participant`. The room creates
/// participants through `makeLocal` / `makeRemote` and feeds them updates.
class Participant::Impl {
 public:
  using State = Participant::State;

  static std::shared_ptr<LocalParticipant> makeLocal(std::weak_ptr<ParticipantRoom> room);
  /// Called on the room's queue: reads nothing of the room.
  static std::shared_ptr<RemoteParticipant> makeRemote(std::weak_ptr<ParticipantRoom> room,
                                                       const proto::ParticipantInfo& info,
                                                       ConnectionState connectionState);

  Impl(bool isLocal, std::weak_ptr<ParticipantRoom> room, State initial);

  /// Applies a server record; `connectionState` is the room's at that moment.
  void setInfo(const proto::ParticipantInfo& info, ConnectionState connectionState);
  // Turns state changes into events; once, after the initial fill.
  void observeState();
  /// Stores changed permissions; the local participant reports them.
  bool applyPermissions(const ParticipantPermissions& permissions);
  void setEnabledPublishCodecs(const google::protobuf::RepeatedPtrField<proto::Codec>& codecs);
  /// Ends the participant's publications and returns its state to the
  /// initial one.
  void cleanUp();

  std::optional<proto::ParticipantInfo> info() const { return info_.copy(); }
  /// The version of the last server record; 0 before the first.
  std::uint32_t infoVersion() const;
  /// Applies a change made here unless a server record newer than
  /// `version` has arrived meanwhile: that record already says what the
  /// server made of the change, and a later local write would undo it.
  void mutateUnlessInfoChangedSince(std::uint32_t version, const std::function<void(State&)>& change);
  std::shared_ptr<ParticipantRoom> room() const { return room_.lock(); }
  /// The room's public object, for events.
  std::shared_ptr<Participant> owner() const { return owner_.lock(); }

  /// Notifies the participant's delegates, then the room's, when both
  /// live; from any thread, its publications' events included.
  void notifyBoth(std::function<void(ParticipantDelegate&, const std::shared_ptr<Participant>&)> participantEvent,
                  std::function<void(RoomDelegate&, Room&, const std::shared_ptr<Participant>&)> roomEvent);
  /// Notifies the room after every event already raised by `self`, which is
  /// kept alive until then: a departing participant's last events (its
  /// tracks going) still reach the delegates, and before its departure.
  /// Not under the state's lock.
  void notifyRoomLast(std::shared_ptr<Participant> self,
                      std::function<void(RoomDelegate&, Room&, const std::shared_ptr<Participant>&)> roomEvent);

  StateSync<State> state;
  StateSync<ParticipantInternalState> internalState{ParticipantInternalState{}};
  MulticastDelegate<ParticipantDelegate> delegates{"ParticipantDelegate"};
  const bool isLocal;
  /// Publishes of the local participant run here, one at a time.
  SerialRunnerActor<void> publishSerialRunner;
  /// The participant's subscriptions, set up at creation and ended with it.
  std::vector<std::shared_ptr<Subscription>> cancellable;

 private:
  void onStateDidMutate(const State& newState, const State& oldState);

  const std::weak_ptr<ParticipantRoom> room_;
  std::weak_ptr<Participant> owner_;
  // Events leave through here, in order: they are raised under the state's
  // lock, where no strong reference may be made or dropped.
  const SerialQueue events_ = Executors::makeSerialQueue("ZentrelSDK.participant.events");
  const State initial_;
  StateSync<std::optional<proto::ParticipantInfo>> info_{std::nullopt};
};

/// Publishes a local track (audio or video) after the participant's
/// earlier publishes have ended.
boost::asio::awaitable<std::shared_ptr<LocalTrackPublication>> publishLocalTrack(
    std::shared_ptr<LocalParticipant> participant, std::shared_ptr<Track> track,
    std::optional<std::variant<VideoPublishOptions, AudioPublishOptions>> options);

/// Stops sending the publication's track and forgets the publication.
boost::asio::awaitable<void> unpublishLocal(std::shared_ptr<LocalParticipant> participant,
                                            std::shared_ptr<LocalTrackPublication> publication, bool notify);

/// Follows the broadcast extension: publishes the screen share when a
/// broadcast starts (if the broadcast manager says so).
std::shared_ptr<Subscription> followBroadcast(std::weak_ptr<LocalParticipant> participant);

/// Unpublishes every publication of the local participant, one after
/// another; a failure is logged and the rest go on.
boost::asio::awaitable<void> unpublishAllLocal(std::shared_ptr<LocalParticipant> participant, bool notify);

/// A remote participant's publications follow the server's record: new
/// tracks are added (announced when `connectionState` is connected), known
/// ones refreshed, missing ones unpublished with notification.
void setRemotePublications(Participant::Impl& impl, const proto::ParticipantInfo& info,
                           ConnectionState connectionState);

/// Attaches a track received on the subscriber connection to the
/// publication `trackSid`, starts it and reports the subscription; a
/// missing publication or unknown kind is reported as a failure to
/// subscribe and thrown.
boost::asio::awaitable<void> addSubscribedMediaTrack(std::shared_ptr<RemoteParticipant> participant,
                                                     std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
                                                     std::shared_ptr<rtc::RtpReceiver> receiver, std::string trackSid);

/// Forgets a remote publication; its track, if any, is stopped.
boost::asio::awaitable<void> unpublishRemote(std::shared_ptr<RemoteParticipant> participant,
                                             std::shared_ptr<RemoteTrackPublication> publication, bool notify);
/// Unpublishes each remote publication in turn; failures are logged.
boost::asio::awaitable<void> unpublishAllRemote(std::shared_ptr<RemoteParticipant> participant, bool notify);

/// Permissions as the server's record carries them (none: all false).
ParticipantPermissions permissionsFrom(const proto::ParticipantInfo& info);
/// Server kind → `ParticipantKind` (index + 1; unknown values → unknown).
ParticipantKind kindFrom(int serverKind);
/// The changed keys of two attribute maps; a removed key maps to "".
std::map<std::string, std::string> attributesDiff(const std::map<std::string, std::string>& oldValue,
                                                  const std::map<std::string, std::string>& newValue);
ConnectionQuality connectionQualityFrom(int serverQuality);

}  // namespace zentrel

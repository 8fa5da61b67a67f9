#pragma once

#include <zentrel/encryption_type.h>
#include <zentrel/remote_track_publication.h>
#include <zentrel/track_publication.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "participant/participant_room.h"
#include "support/executors.h"
#include "support/serial_runner_actor.h"
#include "support/state_sync.h"
#include "track/track_delegate_internal.h"
#include "zentrel_models.pb.h"

namespace zentrel {

class Participant;

/// A publication's changing values. The fields of received tracks'
/// subscription settings are added with remote publications.
struct TrackPublicationState {
  TrackSid sid{""};
  TrackKind kind = TrackKind::none;
  TrackSource source = TrackSource::unknown;
  std::shared_ptr<Track> track;
  std::string name;
  std::string mimeType;
  bool isSimulcasted = false;
  std::optional<Dimensions> dimensions;
  bool isSubscriptionAllowed = true;
  StreamState streamState = StreamState::paused;
  TrackSettings trackSettings;
  bool isSendingTrackSettings = false;
  std::optional<bool> isSubscribePreferred;
  bool isMetadataMuted = false;
  EncryptionType encryptionType = EncryptionType::none;
  std::optional<proto::TrackInfo> latestInfo;
  std::optional<std::vector<proto::AudioTrackFeature>> audioTrackFeatures;
};

/// The state behind a `TrackPublication`: made from the server's
/// `TrackInfo`, it observes the track it holds and turns the track's mute
/// changes into the participant's and the room's events.
class TrackPublication::Impl : public TrackDelegateInternal, public std::enable_shared_from_this<TrackPublication::Impl> {
 public:
  using State = TrackPublicationState;

  Impl(const proto::TrackInfo& info, std::weak_ptr<Participant> participant, bool isLocal);
  ~Impl() override;

  /// Wires the public object and the state observer; once, right after both exist.
  void attach(const std::shared_ptr<TrackPublication>& owner);
  std::shared_ptr<TrackPublication> owner() const { return owner_.lock(); }

  /// Takes the name, mime type, simulcast flag, dimensions and the info
  /// itself; mute is the participant's business.
  void refresh(const proto::TrackInfo& info);
  /// Attaches `track` (none detaches) and returns the one it replaces.
  virtual std::shared_ptr<Track> setTrack(std::shared_ptr<Track> track);
  bool isMuted() const;

  std::shared_ptr<Participant> participant() const { return participant_.lock(); }
  /// The owning participant, else logs and throws `invalidState` "Participant is nil".
  std::shared_ptr<Participant> requireParticipant() const;
  /// Its room, else logs and throws `invalidState` "Room is nil".
  std::shared_ptr<ParticipantRoom> requireRoom() const;

  std::shared_ptr<Subscription> observeChanges(std::function<void()> observer);

  // TrackDelegateInternal
  void trackDidUpdateIsMutedShouldSendSignal(const std::shared_ptr<Track>& track, bool isMuted,
                                             bool shouldSendSignal) override;
  void trackDidMutateStateOldState(const std::shared_ptr<Track>& track, const TrackInternalState& newState,
                                   const TrackInternalState& oldState) override;

  const bool isLocal;
  StateSync<State> state;
  /// The publication's own work: the mute signal, features and layer updates.
  const SerialQueue queue = Executors::makeSerialQueue("ZentrelSDK.publication");
  /// Waits until the mute changes already handed to the publication have
  /// been signalled and told, so that a later event (its unpublishing) is
  /// told after them.
  boost::asio::awaitable<void> settleMuteChanges();

 protected:
  /// Tells the observers of changes, on the main executor.
  void emitChange();
  std::weak_ptr<TrackPublication> owner_;

 private:
  void onStateDidMutate(const State& newState, const State& oldState);
  static boost::asio::awaitable<void> sendMuteSignal(std::weak_ptr<Impl> weak, bool isMuted, bool shouldSendSignal);

  const std::weak_ptr<Participant> participant_;
  /// Mute changes are signalled and told one at a time, in the order the
  /// track made them: a quick mute and unmute never reach the server or the
  /// delegates swapped.
  SerialRunnerActor<void> muteRunner_{queue.executor};
  struct Observers {
    std::uint64_t nextId = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> entries;
  };
  std::shared_ptr<StateSync<Observers>> observers_ = std::make_shared<StateSync<Observers>>(Observers{});
};

/// The kind of a server track type: AUDIO and VIDEO, anything else none.
TrackKind trackKindFrom(proto::TrackType type);
TrackSource trackSourceFrom(proto::TrackSource source);
EncryptionType encryptionTypeFrom(proto::Encryption_TypeEnum type);

}  // namespace zentrel

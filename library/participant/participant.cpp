/*
 * Turns the server's participant records into the state of local and remote participants and
 * reports changes to delegates. A record enters through setInfo, which stores it and then rewrites
 * the locked state that the public getters read. Once the state is observed, each mutation runs
 * onStateDidMutate under the lock; it compares the old and new values and posts events. Those
 * events run later on a queue, where the participant and its room are locked weakly. Permissions
 * take their own path, since applyPermissions announces them itself. The factories set the owner
 * before observing, because every posted event carries that reference.
 */
#include "participant/participant_impl.h"
#include "support/impl_access.h"
#include "video/broadcast_extension_availability.h"

#include <zentrel/bundle_info.h>
#include <zentrel/local_participant.h>
#include <zentrel/logging.h>
#include <zentrel/remote_participant.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <set>


namespace zentrel {

namespace {

// Attribute key under which an agent participant reports its state; agentState looks it up.
constexpr std::string_view kAgentStateAttribute = "zt.agent.state";

std::string lowercased(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// -- enumerations ----------------------------------------------------------------

std::string_view toString(ParticipantKind kind) {
  // The unknown case and any number outside the enumerators both fall through to the final return.
  switch (kind) {
    case ParticipantKind::standard: return "standard";
    case ParticipantKind::ingress: return "ingress";
    case ParticipantKind::egress: return "egress";
    case ParticipantKind::sip: return "sip";
    case ParticipantKind::agent: return "agent";
    case ParticipantKind::unknown: break;
  }
  return "unknown";
}

std::string_view toString(AgentState state) {
  switch (state) {
    // These words are also used for parsing: agentState lowercases four of them, initializing to
    // speaking, and compares them with the attribute. Rewording one of those changes which
    // attribute values are recognised.
    case AgentState::disconnected: return "Disconnected";
    case AgentState::connecting: return "Connecting";
    case AgentState::initializing: return "Initializing";
    case AgentState::listening: return "Listening";
    case AgentState::thinking: return "Thinking";
    case AgentState::speaking: return "Speaking";
    case AgentState::unknown: break;
  }
  return "Unknown";
}

std::string_view toString(ConnectionQuality quality) {
  switch (quality) {
    case ConnectionQuality::poor: return "poor";
    case ConnectionQuality::good: return "good";
    case ConnectionQuality::excellent: return "excellent";
    case ConnectionQuality::lost: return "lost";
    case ConnectionQuality::unknown: break;
  }
  return "unknown";
}

ParticipantKind kindFrom(int serverKind) {
  // Numbers outside the server's range become unknown before the cast. The cast needs the local
  // enumerators to follow the server's order with values exactly one higher, so reordering either
  // enum would silently map to the wrong kind.
  if (serverKind < proto::ParticipantInfo::STANDARD || serverKind > proto::ParticipantInfo::AGENT) {
    return ParticipantKind::unknown;
  }
  return static_cast<ParticipantKind>(serverKind + 1);
}

ConnectionQuality connectionQualityFrom(int serverQuality) {
  switch (serverQuality) {
    case proto::POOR: return ConnectionQuality::poor;
    case proto::GOOD: return ConnectionQuality::good;
    case proto::EXCELLENT: return ConnectionQuality::excellent;
    case proto::LOST: return ConnectionQuality::lost;
    // A quality number not listed above becomes unknown instead of being cast.
    default: return ConnectionQuality::unknown;
  }
}

ParticipantPermissions permissionsFrom(const proto::ParticipantInfo& info) {
  ParticipantPermissions permissions;
  // A record without a permission message yields default-constructed permissions.
  if (!info.has_permission()) return permissions;
  const auto& p = info.permission();
  permissions.canSubscribe = p.can_subscribe();
  permissions.canPublish = p.can_publish();
  permissions.canPublishData = p.can_publish_data();
  permissions.hidden = p.hidden();
  permissions.recorder = p.recorder();
  for (int source : p.can_publish_sources()) {
    // A source number outside the camera to screen share audio range is stored as 0 instead of
    // being dropped, so a list holding only unrecognised sources does not come out empty, as if
    // the server had sent none.
    permissions.canPublishSources.insert(source >= proto::CAMERA && source <= proto::SCREEN_SHARE_AUDIO ? source : 0);
  }
  return permissions;
}

std::map<std::string, std::string> attributesDiff(const std::map<std::string, std::string>& oldValue,
                                                  const std::map<std::string, std::string>& newValue) {
  // Holds only the keys that were added, changed or removed, with their new values; a removed key
  // maps to an empty string. From {a:1, b:2} to {b:3, c:4} the result is {a:"", b:3, c:4}. A
  // removed key therefore looks the same as one set to an empty value.
  std::map<std::string, std::string> diff;
  std::set<std::string> keys;
  for (const auto& [key, value] : oldValue) keys.insert(key);
  for (const auto& [key, value] : newValue) keys.insert(key);
  for (const auto& key : keys) {
    auto o = oldValue.find(key);
    auto n = newValue.find(key);
    const bool hasOld = o != oldValue.end();
    const bool hasNew = n != newValue.end();
    // Each key comes from at least one map, so equal flags mean it is in both, and it is skipped
    // when the values match.
    if (hasOld == hasNew && (!hasOld || o->second == n->second)) continue;
    diff[key] = hasNew ? n->second : std::string();
  }
  return diff;
}

// -- Participant::Impl -----------------------------------------------------------

Participant::Impl::Impl(bool local, std::weak_ptr<ParticipantRoom> room, State initial)
    : state(initial), isLocal(local), room_(std::move(room)), initial_(std::move(initial)) {}

std::shared_ptr<LocalParticipant> Participant::Impl::makeLocal(std::weak_ptr<ParticipantRoom> room) {
  auto impl = std::make_shared<Impl>(true, std::move(room), State{});
  auto participant = std::make_shared<LocalParticipant>(impl);
  // The participant owns the Impl and the Impl refers back only weakly, so they form no cycle.
  // This must be set before observeState, because notifyBoth copies owner_ when it posts, and an
  // event with an empty owner is dropped.
  impl->owner_ = participant;
  impl->observeState();
  // Only a host whose bundle is set up for the extension can see one.
  if (broadcastExtensionAvailable(BundleInfo::main())) impl->cancellable.push_back(followBroadcast(participant));
  return participant;
}

std::shared_ptr<RemoteParticipant> Participant::Impl::makeRemote(std::weak_ptr<ParticipantRoom> room,
                                                                 const proto::ParticipantInfo& info,
                                                                 ConnectionState connectionState) {
  // Only the sid and identity go into the initial state. The Impl keeps a copy of it, so cleanUp
  // later returns a remote participant to these two values and defaults for the rest.
  State initial;
  initial.sid = Sid(info.sid());
  initial.identity = Identity(info.identity());
  auto impl = std::make_shared<Impl>(false, std::move(room), initial);
  auto participant = std::make_shared<RemoteParticipant>(impl);
  impl->owner_ = participant;
  // Filled before anyone observes it: a new participant is announced whole,
  // not as a series of changes.
  impl->setInfo(info, connectionState);
  impl->observeState();
  return participant;
}

void Participant::Impl::observeState() {
  // The callback runs under the state's lock, so it must not lock a weak
  // reference: that could make the last one and destroy the participant
  // inside its own lock. The record is this participant's alone (never
  // copied out), so the callback cannot outlive it.
  state.setOnDidMutate([raw = this](const State& newState, const State& oldState) {
    raw->onStateDidMutate(newState, oldState);
  });
}

void Participant::Impl::setInfo(const proto::ParticipantInfo& info, ConnectionState connectionState) {
  // The record is stored before the state changes: a local change racing
  // this one sees the new version and yields (mutateUnlessInfoChangedSince).
  info_.mutate([&](std::optional<proto::ParticipantInfo>& stored) { stored = info; });
  state.mutate([&](State& s) {
    s.sid = Sid(info.sid());
    s.identity = Identity(info.identity());
    s.name = info.name();
    s.metadata = info.metadata();
    s.kind = kindFrom(info.kind());
    // The map is replaced, not merged, so an attribute absent from the new record is removed and
    // reported with an empty value.
    s.attributes = std::map<std::string, std::string>(info.attributes().begin(), info.attributes().end());
    // Milliseconds win over whole seconds when both are sent: 1500 ms becomes 1.5 s. If both are
    // zero, the earlier joinedAt stays.
    if (info.joined_at_ms() != 0) {
      s.joinedAt = Date(std::chrono::duration<double>(static_cast<double>(info.joined_at_ms()) / 1000.0));
    } else if (info.joined_at() != 0) {
      s.joinedAt = Date(std::chrono::duration<double>(static_cast<double>(info.joined_at())));
    }
  });
  // This is a second, separate mutation, so a reader can briefly see the new name or attributes
  // together with the old permissions.
  applyPermissions(permissionsFrom(info));
  if (!isLocal) setRemotePublications(*this, info, connectionState);
}

std::uint32_t Participant::Impl::infoVersion() const {
  // With no record stored the version is 0, which a change started before the first record can
  // still match.
  return info_.read([](const std::optional<proto::ParticipantInfo>& info) { return info ? info->version() : 0u; });
}

// For a local change that must not overwrite newer server data. The caller takes infoVersion()
// first and passes it here; if it read 4 and setInfo has since stored version 5, the change is
// dropped without notice. The record's lock stays held while the state changes, so no new record
// can slip in between the check and the change.
void Participant::Impl::mutateUnlessInfoChangedSince(std::uint32_t version,
                                                     const std::function<void(State&)>& change) {
  // Lock order: the record, then the state; setInfo never holds both.
  info_.mutate([&](std::optional<proto::ParticipantInfo>& info) {
    if ((info ? info->version() : 0u) != version) return;
    state.mutate(change);
  });
}

bool Participant::Impl::applyPermissions(const ParticipantPermissions& permissions) {
  // Comparing and assigning under one lock ensures that of two calls with the same new value only
  // one reports a change. onStateDidMutate does not look at permissions, so the announcement has
  // to come from here.
  const bool changed = state.mutate([&](State& s) {
    if (s.permissions == permissions) return false;
    s.permissions = permissions;
    return true;
  });
  // A remote participant's permissions change silently.
  if (changed && isLocal) {
    notifyBoth(
        [permissions](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
          d.participantDidUpdatePermissions(p, permissions);
        },
        [permissions](RoomDelegate& d, Room& room, const std::shared_ptr<Participant>& p) {
          d.roomParticipantDidUpdatePermissions(room, p, permissions);
        });
  }
  // True for a remote participant's change too, even though no event is posted for it.
  return changed;
}

void Participant::Impl::setEnabledPublishCodecs(const google::protobuf::RepeatedPtrField<proto::Codec>& codecs) {
  std::string names;
  std::vector<VideoCodec> enabled;
  for (const auto& codec : codecs) {
    if (!names.empty()) names += ", ";
    names += codec.mime();
    // A codec without a known mime type still appears in the log line but is left out of the list.
    // The list replaces the earlier one and keeps the server's order.
    if (auto known = VideoCodec::fromMimeType(codec.mime())) enabled.push_back(*known);
  }
  ZT_LOG_OBJ(LogLevel::debug, "Participant", "enabledPublishCodecs: " + names);
  internalState.mutate([&](ParticipantInternalState& s) { s.enabledPublishVideoCodecs = std::move(enabled); });
}

void Participant::Impl::cleanUp() {
  // No publications exist yet; what remains is the state.
  state.mutate([&](State& s) { s = initial_; });
  // From here infoVersion() returns 0 again.
  info_.mutate([](std::optional<proto::ParticipantInfo>& stored) { stored.reset(); });
}

// Either event may be null, and that audience is then skipped. The callbacks must capture their
// values by copy, since they run after the mutation that caused them has returned.
void Participant::Impl::notifyBoth(
    std::function<void(ParticipantDelegate&, const std::shared_ptr<Participant>&)> participantEvent,
    std::function<void(RoomDelegate&, Room&, const std::shared_ptr<Participant>&)> roomEvent) {
  // Called under the state's lock: the participant and the room are locked
  // (and released) only on the events queue, never here.
  boost::asio::post(events_.executor, [owner = owner_, weakRoom = room_, participantEvent = std::move(participantEvent),
                                       roomEvent = std::move(roomEvent)] {
    auto participant = owner.lock();
    auto room = weakRoom.lock();
    // Both must still be alive: once the room is gone, even the event meant for the participant's
    // own delegates is dropped.
    if (!participant || !room) return;
    if (participantEvent) {
      ImplAccess::of(*participant).delegates.notify(
          [participant, participantEvent](ParticipantDelegate& d) { participantEvent(d, participant); });
    }
    if (roomEvent) {
      room->notify([participant, roomEvent](RoomDelegate& d, Room& r) { roomEvent(d, r, participant); });
    }
  });
}

// For a final event about a participant that nothing else may hold any more. Unlike in notifyBoth,
// only the room can be missing here, and the participant's own delegates are not told.
void Participant::Impl::notifyRoomLast(
    std::shared_ptr<Participant> self,
    std::function<void(RoomDelegate&, Room&, const std::shared_ptr<Participant>&)> roomEvent) {
  // The queued strong reference keeps `owner_` alive for the events queued
  // before it, which hold it weakly.
  boost::asio::post(events_.executor, [self = std::move(self), weakRoom = room_, roomEvent = std::move(roomEvent)] {
    if (auto room = weakRoom.lock()) {
      room->notify([self, roomEvent](RoomDelegate& d, Room& r) { roomEvent(d, r, self); });
    }
  });
}

// Runs under the state's lock: it only posts events, never reads the room
// (the room's handler that caused this change may not have published yet).
void Participant::Impl::onStateDidMutate(const State& n, const State& o) {
  // Each field is compared on its own, so one mutation can post several events, in the order of
  // the checks below. Speaking changes go to the participant's delegates only, hence the null room
  // event.
  if (n.isSpeaking != o.isSpeaking) {
    notifyBoth([value = n.isSpeaking](ParticipantDelegate& d,
                                      const std::shared_ptr<Participant>& p) { d.participantDidUpdateIsSpeaking(p, value); },
               nullptr);
  }
  // Unset metadata counts as empty: going from unset to "" is silent, and from unset to "x" is
  // announced. Becoming unset is never announced.
  if (n.metadata && *n.metadata != o.metadata.value_or("")) {
    notifyBoth(
        [value = *n.metadata](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
          d.participantDidUpdateMetadata(p, value);
        },
        [value = *n.metadata](RoomDelegate& d, Room& room, const std::shared_ptr<Participant>& p) {
          d.roomParticipantDidUpdateMetadata(room, p, value);
        });
  }
  // Unlike metadata, a first name is announced even when it is empty. Becoming unset is silent
  // here too.
  if (n.name && (!o.name || *o.name != *n.name)) {
    notifyBoth(
        [value = *n.name](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
          d.participantDidUpdateName(p, value);
        },
        [value = *n.name](RoomDelegate& d, Room& room, const std::shared_ptr<Participant>& p) {
          d.roomParticipantDidUpdateName(room, p, value);
        });
  }
  if (n.attributes != o.attributes) {
    // Delegates receive only the differences, not the full attribute map.
    auto diff = attributesDiff(o.attributes, n.attributes);
    if (!diff.empty()) {
      notifyBoth(
          [diff](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
            d.participantDidUpdateAttributes(p, diff);
          },
          [diff](RoomDelegate& d, Room& room, const std::shared_ptr<Participant>& p) {
            d.roomParticipantDidUpdateAttributes(room, p, diff);
          });
    }
  }
  if (n.connectionQuality != o.connectionQuality) {
    notifyBoth(
        [value = n.connectionQuality](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
          d.participantDidUpdateConnectionQuality(p, value);
        },
        [value = n.connectionQuality](RoomDelegate& d, Room& room, const std::shared_ptr<Participant>& p) {
          d.roomParticipantDidUpdateConnectionQuality(room, p, value);
        });
  }
}

// -- Participant -----------------------------------------------------------------

Participant::Participant(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Participant::~Participant() = default;

// Each getter takes the lock for itself, so two calls in a row may see different states. Use
// state() when several values must belong together.
std::optional<Participant::Sid> Participant::sid() const { return impl_->state.get(&State::sid); }
std::optional<Participant::Identity> Participant::identity() const { return impl_->state.get(&State::identity); }
std::optional<std::string> Participant::name() const { return impl_->state.get(&State::name); }
float Participant::audioLevel() const { return impl_->state.get(&State::audioLevel); }
bool Participant::isSpeaking() const { return impl_->state.get(&State::isSpeaking); }
std::optional<std::string> Participant::metadata() const { return impl_->state.get(&State::metadata); }
std::optional<Participant::Date> Participant::joinedAt() const { return impl_->state.get(&State::joinedAt); }
Participant::Kind Participant::kind() const { return impl_->state.get(&State::kind); }
ConnectionQuality Participant::connectionQuality() const { return impl_->state.get(&State::connectionQuality); }
ParticipantPermissions Participant::permissions() const { return impl_->state.get(&State::permissions); }
std::map<std::string, std::shared_ptr<TrackPublication>> Participant::trackPublications() const {
  // The map is a copy, but its pointers lead to the same publication objects the participant
  // holds.
  return impl_->state.get(&State::trackPublications);
}
std::map<std::string, std::string> Participant::attributes() const { return impl_->state.get(&State::attributes); }
Participant::State Participant::state() const { return impl_->state.copy(); }

AgentState Participant::agentState() const {
  // One snapshot, so the kind and the attributes belong to the same moment.
  const State s = state();
  if (s.kind != Kind::agent) return AgentState::unknown;
  auto it = s.attributes.find(std::string(kAgentStateAttribute));
  // An agent that has not published the attribute yet counts as connecting.
  if (it == s.attributes.end()) return AgentState::connecting;
  for (AgentState candidate : {AgentState::initializing, AgentState::listening, AgentState::thinking,
                               AgentState::speaking}) {
    // The attribute must match in lower case exactly: "thinking" gives thinking, while "Thinking",
    // "connecting" or any other text gives unknown.
    if (lowercased(std::string(toString(candidate))) == it->second) return candidate;
  }
  return AgentState::unknown;
}

std::string Participant::id() const {
  auto current = sid();
  // Without a sid the object's address stands in, so the id changes once a sid arrives, and an
  // address is unique only while the object lives.
  return "zentrel." + std::string(typeName()) + "-" +
         (current ? current->stringValue() : std::to_string(reinterpret_cast<std::uintptr_t>(this)));
}

std::string Participant::description() const {
  auto current = sid();
  return std::string(typeName()) + "(sid: " + (current ? current->stringValue() : "nil") + ")";
}

// Compares state, not object identity. The two snapshots are taken one after the other, so the
// answer can change as soon as either participant does.
bool Participant::isEqual(const Participant& other) const { return state() == other.state(); }

// Computed from the current state, so it changes with the speaking flag, audio level or
// attributes. A participant used as a key in a hash container could no longer be found after such
// a change.
std::size_t Participant::hash() const {
  const State s = state();
  std::size_t seed = 0;
  // The running seed feeds into every step, so the order of the calls below affects the result.
  auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  mix(std::hash<std::string>{}(s.sid ? s.sid->stringValue() : ""));
  mix(std::hash<std::string>{}(s.identity ? s.identity->stringValue() : ""));
  mix(std::hash<std::string>{}(s.name.value_or("")));
  mix(std::hash<float>{}(s.audioLevel));
  mix(s.isSpeaking);
  mix(std::hash<std::string>{}(s.metadata.value_or("")));
  mix(std::hash<double>{}(s.joinedAt ? s.joinedAt->time_since_epoch().count() : 0.0));
  mix(static_cast<std::size_t>(s.kind));
  mix(static_cast<std::size_t>(s.connectionQuality));
  // Packs the five flags into separate bits: canSubscribe with canPublishData gives 1 + 4 = 5.
  mix(s.permissions.canSubscribe + 2 * s.permissions.canPublish + 4 * s.permissions.canPublishData +
      8 * s.permissions.hidden + 16 * s.permissions.recorder);
  for (int source : s.permissions.canPublishSources) mix(static_cast<std::size_t>(source));
  // Only the keys count, so replacing a publication under the same key leaves the hash unchanged.
  for (const auto& [key, publication] : s.trackPublications) mix(std::hash<std::string>{}(key));
  for (const auto& [key, value] : s.attributes) {
    mix(std::hash<std::string>{}(key));
    mix(std::hash<std::string>{}(value));
  }
  return seed;
}

void Participant::addDelegate(const std::shared_ptr<ParticipantDelegate>& delegate) { impl_->delegates.add(delegate); }
void Participant::removeDelegate(const std::shared_ptr<ParticipantDelegate>& delegate) {
  impl_->delegates.remove(delegate);
}
void Participant::removeAllDelegates() { impl_->delegates.removeAllDelegates(); }

}  // namespace zentrel

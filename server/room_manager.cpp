/*
 * Runs the rooms of the server: it admits participants by token, handles their signal requests,
 * relays their data packets and decides which tracks are forwarded to whom. A connection passes
 * checkUpgrade, then onOpen, which joins a new participant or resumes an old one; from then on
 * byConnection_ leads from a message to its participant. Changes to tracks, permissions or
 * subscriptions end in reconcile, which compares what is wanted with what is forwarded and starts
 * or stops the difference. The rooms and the connection map have no lock, so the callbacks of peer
 * sessions, which come from other threads, are posted to executor_ before they touch them. Only
 * the request observer and the list of closing peers have a mutex of their own.
 */
#include "server/room_manager.h"

#include <openssl/rand.h>
#include <zentrel/logging.h>
#include <zentrel/zentrel_sdk.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "protocol/signal_codec.h"
#include "server/peer_session.h"
#include "server/request_limits.h"

#include <boost/asio/post.hpp>

#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zentrel::server {
namespace {

// Wall-clock time since the epoch, for the times put into messages. Timers and deadlines here use
// a steady clock instead, as this one can be set back or forward.
std::int64_t nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "PA_" and twelve random letters and digits.
std::string makeSid(std::string_view prefix) {
  // 62 characters, which is why the byte is reduced modulo 62 below: byte 200 gives 200 - 186 =
  // 14, the letter O. With a prefix of three characters the sid has 15 bytes, well within
  // kMaxSidBytes.
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[12];
  RAND_bytes(bytes, sizeof bytes);
  std::string sid(prefix);
  for (unsigned char b : bytes) sid.push_back(alphabet[b % 62]);
  return sid;
}

// A missing item and an empty one look the same to the caller. The callers compare with "1" or
// "0", so a missing item takes the default on the other side: no reconnect, but automatic
// subscription.
std::string queryValue(const QueryItems& query, const std::string& name) {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

// The tracks of everyone in `room` but `self`, by sid: built once per
// request, so that a request naming many tracks costs one lookup each.
std::unordered_map<std::string, const ServerTrack*> tracksOfOthers(const ServerRoom& room,
                                                                    const ServerParticipant& self) {
  // The pointers lead into the participants' track vectors and hold only until one of those
  // vectors changes, so the map must not be kept beyond the request. It also contains tracks that
  // are requested but not announced yet.
  std::unordered_map<std::string, const ServerTrack*> tracks;
  for (const auto& other : room.participants()) {
    if (other.get() == &self) continue;
    for (const auto& track : other->tracks) tracks.emplace(track.info.sid(), &track);
  }
  return tracks;
}

// Copies the participant's info as it is now, so state, version and tracks have to be changed
// before this is called.
proto::SignalResponse participantUpdate(const ServerParticipant& participant) {
  proto::SignalResponse response;
  *response.mutable_update()->add_participants() = participant.info();
  return response;
}

}  // namespace

RoomManager::RoomManager(boost::asio::any_io_executor executor, ServerOptions options)
    : executor_(std::move(executor)), options_(std::move(options)), nodeId_(makeSid("ND_")) {}

RoomManager::~RoomManager() = default;

// Takes the lock because onMessage may be copying the observer on another thread.
void RoomManager::setRequestObserver(RequestObserver observer) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  observer_ = std::move(observer);
}

// Returns either claims or a refusal text. The callers test the claims alone, so each way of
// failing has to leave them empty.
RoomManager::Admission RoomManager::admit(const QueryItems& query) const {
  Admission admission;
  try {
    // Knows one key, the configured one; for another key there is no secret to verify the
    // signature with.
    auto secretForKey = [this](std::string_view key) -> std::optional<std::string> {
      if (key == options_.apiKey) return options_.apiSecret;
      return std::nullopt;
    };
    admission.claims = AccessToken::verify(queryValue(query, "access_token"), secretForKey, AccessToken::nowSeconds());
  } catch (const TokenError& e) {
    admission.refusal = e.what();
    return admission;
  }
  if (auto refusal = exceededLimit(*admission.claims)) {
    // The token verified, but its fields are too long. Without this reset the callers would take
    // the claims as admitted.
    admission.claims.reset();
    admission.refusal = "invalid token: " + *refusal;
  }
  return admission;
}

// The same admission as for a real connection, answered over HTTP, so a client can learn the
// reason for a refusal without opening a connection.
HttpAnswer RoomManager::validate(const QueryItems& query) {
  Admission admission = admit(query);
  if (!admission.claims) return {401, admission.refusal};
  return {200, "success"};
}

// An empty result lets the upgrade go on. Nothing is remembered from this check, so onOpen
// verifies the token again.
std::optional<HttpAnswer> RoomManager::checkUpgrade(const QueryItems& query) {
  Admission admission = admit(query);
  if (!admission.claims) {
    ZT_LOG_OBJ(LogLevel::info, "RoomManager", "Refused a connection: " + admission.refusal);
    return HttpAnswer{401, admission.refusal};
  }
  return std::nullopt;
}

// Decides between resuming and joining. Each refusal here sends a leave message first and closes
// the connection afterwards, because by now there is no HTTP answer left to carry the reason.
void RoomManager::onOpen(const std::shared_ptr<SignalConnection>& connection, const QueryItems& query) {
  Admission admission = admit(query);
  if (!admission.claims) {
    // The token expired between the upgrade check and now.
    sendLeave(*connection, proto::JOIN_FAILURE, false, proto::LeaveRequest::DISCONNECT);
    connection->close();
    return;
  }
  const AccessTokenClaims& claims = *admission.claims;
  // Stays 0 when the query has no protocol or one that is not a number, as std::stoi throws for
  // both; a bad value does not keep the client out.
  int protocol = 0;
  try {
    protocol = std::stoi(queryValue(query, "protocol"));
  } catch (...) {
  }

  if (queryValue(query, "reconnect") == "1") {
    auto room = rooms_.find(claims.grant.room);
    std::shared_ptr<ServerParticipant> participant;
    // The sid is looked up in the token's room only, and the participant found must also carry the
    // token's identity. The lookup fails once the departure timer has removed the participant.
    if (room != rooms_.end()) participant = room->second->findBySid(queryValue(query, "sid"));
    if (participant && participant->identity == claims.identity) {
      resume(connection, participant);
      return;
    }
    // Nothing to resume: the client has to join again as a new session.
    ZT_LOG_OBJ(LogLevel::info, "RoomManager",
               "Cannot resume a session of " + claims.identity + ": asking for a new one");
    // Tells the client that it may come back, but with a full join, since the state it wanted to
    // resume does not exist here.
    sendLeave(*connection, proto::STATE_MISMATCH, true, proto::LeaveRequest::RECONNECT);
    connection->close();
    return;
  }
  // Anything but "0" turns automatic subscription on, a missing value included.
  join(connection, claims, protocol, queryValue(query, "auto_subscribe") != "0");
}

// Adds a new participant in a fixed order: remove an earlier session of the same identity,
// register the participant, answer it, start its peer session, tell the others, then set up
// forwarding.
void RoomManager::join(const std::shared_ptr<SignalConnection>& connection, const AccessTokenClaims& claims,
                       int protocol, bool autoSubscribe) {
  // For a new room this leaves an empty pointer in the map until the room is registered further
  // down. The local pointer keeps the room alive if the departure below empties it and erases its
  // entry, so its sid and creation time survive.
  std::shared_ptr<ServerRoom> room = rooms_[claims.grant.room];
  if (!room) room = std::make_shared<ServerRoom>(makeSid("RM_"), claims.grant.room, nowMilliseconds());

  if (auto previous = room->findByIdentity(claims.identity)) {
    ZT_LOG_OBJ(LogLevel::info, "RoomManager",
               "Identity " + claims.identity + " joined again: removing its earlier session");
    // The leave message has to go out before depart, which detaches the connection from the
    // participant. An earlier session waiting for its client to come back has no connection and is
    // just removed.
    if (previous->connection) {
      sendLeave(*previous->connection, proto::DUPLICATE_IDENTITY, false, proto::LeaveRequest::DISCONNECT);
      previous->connection->close();
    }
    depart(previous, proto::DUPLICATE_IDENTITY);
  }
  // Registered after the departure above, which drops a room left empty.
  rooms_[claims.grant.room] = room;

  auto participant = std::make_shared<ServerParticipant>();
  participant->sid = makeSid("PA_");
  participant->identity = claims.identity;
  participant->roomName = claims.grant.room;
  participant->claims = claims;
  participant->name = claims.name;
  participant->metadata = claims.metadata;
  participant->joinedAtMs = nowMilliseconds();
  participant->state = proto::ParticipantInfo::JOINED;
  participant->protocolVersion = protocol;
  participant->autoSubscribe = autoSubscribe;
  participant->connection = connection;
  room->add(participant);
  // The key is a raw address, so the entry has to go when the connection does; onClose, depart and
  // resume each erase it.
  byConnection_[connection.get()] = participant;
  ZT_LOG_OBJ(LogLevel::info, "RoomManager",
             "Participant " + participant->identity + " (" + participant->sid + ") joined room " + room->name() +
                 " from " + connection->remoteAddress());

  // With answersJoin_ off the participant is in the room but gets no answer and no peer session,
  // so code using peer has to test it for null.
  if (answersJoin_) {
    proto::SignalResponse response;
    *response.mutable_join() = joinResponse(*room, *participant);
    connection->send(response);
    // Started after the join response was sent, so that the client knows its session before the
    // first offer or candidate reaches it.
    if (negotiates_) startPeer(participant);
  }
  // The newcomer is left out as it has its own info from the join response. A hidden participant
  // is not announced to anyone.
  if (!claims.grant.hidden) room->broadcast(participantUpdate(*participant), participant.get());
  // Gives the newcomer the tracks already published in the room, if it wants them.
  reconcile(room->name());
}

// Moves an existing participant to a new connection. Its sid, tracks, subscriptions and peer
// session stay as they are, so nothing is announced to the room.
void RoomManager::resume(const std::shared_ptr<SignalConnection>& connection,
                         const std::shared_ptr<ServerParticipant>& participant) {
  if (participant->departureTimer) {
    // The cancel may come too late to stop a handler that is already queued. That handler also
    // checks for a connection, and finds the one set below.
    participant->departureTimer->cancel();
    participant->departureTimer.reset();
  }
  if (participant->connection && participant->connection != connection) {
    // Erased before closing, so that the close of the old connection finds no participant in
    // onClose and cannot start a new departure for the resumed one.
    byConnection_.erase(participant->connection.get());
    participant->connection->close();
  }
  participant->connection = connection;
  byConnection_[connection.get()] = participant;
  ZT_LOG_OBJ(LogLevel::info, "RoomManager", "Participant " + participant->identity + " resumed its session");
  proto::SignalResponse response;
  // The message carries no fields; the call is needed to select it as the kind of response.
  response.mutable_reconnect();
  connection->send(response);
}

// Removes a participant for good, whatever led to it. It can run twice for the same participant:
// the timers, the connection and the room membership are each tested, and the second run ends
// before anything is announced.
void RoomManager::depart(const std::shared_ptr<ServerParticipant>& participant, proto::DisconnectReason reason) {
  if (participant->departureTimer) {
    participant->departureTimer->cancel();
    participant->departureTimer.reset();
  }
  if (participant->speakingTimer) {
    participant->speakingTimer->cancel();
    participant->speakingTimer.reset();
  }
  // After this, messages and the close event of the old connection find no participant and are
  // ignored.
  if (participant->connection) byConnection_.erase(participant->connection.get());
  participant->connection.reset();
  if (participant->peer) closePeer(*participant);
  auto roomIt = rooms_.find(participant->roomName);
  if (roomIt == rooms_.end()) return;
  // A pointer of its own, since the map entry is erased below when the room is empty.
  auto room = roomIt->second;
  // A participant no longer in the room has been announced as gone already.
  if (!room->remove(participant->sid)) return;
  ZT_LOG_OBJ(LogLevel::info, "RoomManager", "Participant " + participant->identity + " left room " + room->name());
  participant->state = proto::ParticipantInfo::DISCONNECTED;
  // Raised together with the new state and before the update is built, so that the update carries
  // both.
  ++participant->version;
  if (!participant->claims.grant.hidden) {
    proto::SignalResponse update = participantUpdate(*participant);
    // The update holds exactly one participant, so index 0 is the one leaving. The reason is added
    // here because it is not part of the participant's stored info.
    update.mutable_update()->mutable_participants(0)->set_disconnect_reason(reason);
    room->broadcast(update);
  }
  if (room->empty()) {
    // An empty room is dropped at once; the next join by that name creates one with a new sid.
    rooms_.erase(roomIt);
    return;
  }
  // The departed participant's tracks no longer exist in the room, so this stops their forwarding
  // to the others as gone for good.
  reconcile(room->name());
}

// Entry point of every request. Messages that are text, do not decode or come from a connection
// without a participant are ignored and leave the connection open.
void RoomManager::onMessage(SignalConnection& connection, std::string_view data, bool isText) {
  auto it = byConnection_.find(&connection);
  if (it == byConnection_.end()) return;
  // A copy of the pointer, because a leave request erases the map entry while the participant is
  // still in use here.
  std::shared_ptr<ServerParticipant> participant = it->second;
  if (isText) {
    ZT_LOG_OBJ(LogLevel::warning, "RoomManager", "Ignoring a text message from " + participant->identity);
    return;
  }
  proto::SignalRequest request;
  try {
    request = SignalCodec::decodeSignalRequest(data);
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::warning, "RoomManager", std::string("Ignoring a request that does not decode: ") + e.what());
    return;
  }
  RequestObserver observer;
  {
    std::lock_guard<std::mutex> lock(observerMutex_);
    // Copied under the lock and called after it is released, so an observer may replace itself
    // without a deadlock and a slow one does not hold up setRequestObserver.
    observer = observer_;
  }
  if (observer) observer(participant->identity, request);

  switch (request.message_case()) {
    case proto::SignalRequest::kPing:
    case proto::SignalRequest::kPingReq:
      answerPing(*participant, request);
      break;
    case proto::SignalRequest::kLeave:
      ZT_LOG_OBJ(LogLevel::debug, "RoomManager", "Participant " + participant->identity + " asked to leave");
      // Departing first takes the connection out of the map, so the close that follows does not
      // count as a lost connection and starts no departure timer.
      depart(participant, proto::CLIENT_INITIATED);
      connection.close();
      break;
    case proto::SignalRequest::kOffer:
    case proto::SignalRequest::kAnswer: {
      const bool isOffer = request.message_case() == proto::SignalRequest::kOffer;
      const auto& wire = isOffer ? request.offer() : request.answer();
      auto type = SessionDescription::typeFromWireName(wire.type());
      // Dropped without an answer when there is no peer session, the type is unknown or
      // negotiation is switched off.
      if (!participant->peer || !type || !negotiates_) break;
      if (isOffer) {
        participant->peer->handleOffer({*type, wire.sdp()});
      } else {
        participant->peer->handleAnswer({*type, wire.sdp()});
      }
      break;
    }
    case proto::SignalRequest::kTrickle:
      if (auto refusal = exceededLimit(request.trickle())) {
        // The request id is 0 here and in the refusals below where the request gives none; the
        // client has to go by the message.
        refuse(*participant, "a candidate", 0, *refusal);
      } else if (participant->peer) {
        // Parsing the candidate's JSON can throw. It is caught here so that one bad candidate
        // costs nothing but itself.
        try {
          participant->peer->handleCandidate(IceCandidate::fromJsonString(request.trickle().candidateinit()),
                                             request.trickle().target());
        } catch (const std::exception& e) {
          ZT_LOG_OBJ(LogLevel::warning, "RoomManager", std::string("Ignoring a candidate: ") + e.what());
        }
      }
      break;
    case proto::SignalRequest::kUpdateMetadata:
      updateMetadata(participant, request.update_metadata());
      break;
    case proto::SignalRequest::kSimulate:
      simulate(participant, request.simulate());
      break;
    case proto::SignalRequest::kAddTrack:
      addTrack(participant, request.add_track());
      break;
    case proto::SignalRequest::kMute: {
      if (auto refusal = exceededLimit(request.mute())) {
        refuse(*participant, "a mute", 0, *refusal);
        break;
      }
      ServerTrack* track = participant->findTrack(request.mute().sid());
      if (!track) {
        ZT_LOG_OBJ(LogLevel::debug, "RoomManager",
                   "Mute of an unknown track " + request.mute().sid() + " from " + participant->identity);
        break;
      }
      // A track not announced yet is unknown to the room, so its new state is just stored and goes
      // out with the announcement.
      if (setMuted(*participant, *track, request.mute().muted()) && track->announced) {
        tellRoom(*participant, participantUpdate(*participant));
      }
      break;
    }
    case proto::SignalRequest::kSubscriptionPermission:
      if (auto refusal = exceededLimit(request.subscription_permission())) {
        refuse(*participant, "subscription permissions", 0, *refusal);
        break;
      }
      participant->subscriptionPermission = request.subscription_permission();
      // The request is kept twice: as it was sent, for subscriptionPermission to return, and in
      // the form that is asked about each subscriber.
      participant->permissions = SubscriberPermissions::from(request.subscription_permission());
      ZT_LOG_OBJ(LogLevel::debug, "RoomManager", "Participant " + participant->identity +
                                                     " set its subscription permissions");
      // A new permission can both stop tracks being forwarded now and start ones refused before.
      reconcile(participant->roomName);
      break;
    case proto::SignalRequest::kSubscription:
      if (auto refusal = exceededLimit(request.subscription())) {
        refuse(*participant, "a subscription", 0, *refusal);
        break;
      }
      updateSubscription(participant, request.subscription());
      break;
    case proto::SignalRequest::kTrackSetting:
      if (auto refusal = exceededLimit(request.track_setting())) {
        refuse(*participant, "track settings", 0, *refusal);
        break;
      }
      updateTrackSettings(*participant, request.track_setting());
      break;
    default:
      ZT_LOG_OBJ(LogLevel::debug, "RoomManager",
                 "Request not handled yet: case " + std::to_string(request.message_case()));
      break;
  }
}

// Turns the size or quality a subscriber asks for into a simulcast layer for each track named.
// Unknown tracks, its own and audio are skipped without an answer.
void RoomManager::updateTrackSettings(ServerParticipant& participant, const proto::UpdateTrackSettings& settings) {
  auto room = rooms_.find(participant.roomName);
  if (room == rooms_.end() || !participant.peer) return;
  const auto others = tracksOfOthers(*room->second, participant);
  for (const auto& sid : settings.track_sids()) {
    auto found = others.find(sid);
    if (found == others.end()) continue;
    const ServerTrack* track = found->second;
    if (track->info.type() != proto::VIDEO) continue;
    // The smallest layer that covers the size asked for, else the quality
    // asked for; a size larger than every layer takes the largest.
    proto::VideoQuality quality = settings.quality();
    // Sizes are used only if both are given and the track named its layers. With layers of
    // 320x180, 640x360 and 1280x720, a request for 600x300 takes the 640 one, and 1920x1080, which
    // none covers, takes the 1280 one.
    if (settings.width() > 0 && settings.height() > 0 && track->info.layers_size() > 0) {
      const proto::VideoLayer* chosen = nullptr;
      const proto::VideoLayer* largest = nullptr;
      for (const auto& layer : track->info.layers()) {
        if (!largest || layer.width() > largest->width()) largest = &layer;
        const bool covers = layer.width() >= settings.width() && layer.height() >= settings.height();
        if (covers && (!chosen || layer.width() < chosen->width())) chosen = &layer;
      }
      // There is at least one layer, so largest is set whenever chosen is not.
      quality = (chosen ? chosen : largest)->quality();
    }
    if (quality == proto::OFF) continue;  // pausing a forwarded track is not built
    // Also works before the track is forwarded, as the peer session keeps the quality until then.
    participant.peer->setForwardedQuality(sid, quality);
  }
}

// Checks permission, then the request's own limits, then the merged attribute count, and changes
// the participant only when the three have passed. A refusal therefore leaves no half-applied
// update.
void RoomManager::updateMetadata(const std::shared_ptr<ServerParticipant>& participant,
                                 const proto::UpdateParticipantMetadata& update) {
  if (!participant->claims.grant.canUpdateMetadata) {
    ZT_LOG_OBJ(LogLevel::info, "RoomManager",
               "Refused a metadata update from " + participant->identity + ": its token does not allow it");
    if (participant->connection) {
      proto::SignalResponse response;
      auto* answer = response.mutable_request_response();
      answer->set_request_id(update.request_id());
      answer->set_reason(proto::RequestResponse::NOT_ALLOWED);
      answer->set_message("not allowed to update metadata");
      participant->connection->send(response);
    }
    return;
  }
  if (auto refusal = exceededLimit(update)) {
    refuse(*participant, "a metadata update", update.request_id(), *refusal);
    return;
  }
  // The attributes as the merge below would leave them, counted before
  // anything changes.
  std::size_t attributeCount = participant->attributes.size();
  // A dry run of the merge. With 63 attributes, an update that adds two and removes one ends at 64
  // and passes, though it would exceed the limit for a moment if applied in a bad order. Keys in a
  // protobuf map are unique, so none is counted twice.
  for (const auto& [key, value] : update.attributes()) {
    const bool present = participant->attributes.contains(key);
    if (value.empty() && present) --attributeCount;
    if (!value.empty() && !present) ++attributeCount;
  }
  if (attributeCount > kMaxAttributes) {
    refuse(*participant, "a metadata update", update.request_id(), tooMany("attributes", kMaxAttributes));
    return;
  }
  // The request cannot tell "unchanged" from "empty": an empty name or
  // metadata leaves the current one. Attributes merge key by key, and an
  // empty value removes its key.
  bool changed = false;
  if (!update.name().empty() && update.name() != participant->name) {
    participant->name = update.name();
    changed = true;
  }
  if (!update.metadata().empty() && update.metadata() != participant->metadata) {
    participant->metadata = update.metadata();
    changed = true;
  }
  for (const auto& [key, value] : update.attributes()) {
    if (value.empty()) {
      // Removing a key that is not there is no change and causes no broadcast.
      if (participant->attributes.erase(key) > 0) changed = true;
      continue;
    }
    // Creates an empty entry for a new key. The value is not empty at this point, so a new key
    // always differs below and counts as a change.
    std::string& current = participant->attributes[key];
    if (current != value) {
      current = value;
      changed = true;
    }
  }
  if (changed) {
    // One step for the whole update, however many fields it changed, and none when everything was
    // equal.
    ++participant->version;
    ZT_LOG_OBJ(LogLevel::debug, "RoomManager", "Participant " + participant->identity + " updated its metadata");
    tellRoom(*participant, participantUpdate(*participant));
  }
  // A request with an id gets its answer, also when nothing changed.
  if (update.request_id() != 0 && participant->connection) {
    proto::SignalResponse response;
    auto* answer = response.mutable_request_response();
    answer->set_request_id(update.request_id());
    answer->set_reason(proto::RequestResponse::OK);
    participant->connection->send(response);
  }
}

// Registers a requested track, or adds codecs to one already known, and answers with its info. The
// track stays unannounced, hence unseen by the room, until applyMediaLines finds the media line
// that carries it.
void RoomManager::addTrack(const std::shared_ptr<ServerParticipant>& participant,
                           const proto::AddTrackRequest& request) {
  if (auto refusal = exceededLimit(request)) {
    refuse(*participant, "a track", 0, *refusal);
    return;
  }
  if (!participant->claims.grant.canPublish) {
    ZT_LOG_OBJ(LogLevel::error, "RoomManager",
               "Refused track " + request.cid() + " of " + participant->identity + ": its token does not allow publishing");
    if (participant->connection) {
      proto::SignalResponse response;
      response.mutable_request_response()->set_reason(proto::RequestResponse::NOT_ALLOWED);
      response.mutable_request_response()->set_message("not allowed to publish");
      participant->connection->send(response);
    }
    return;
  }
  const bool isVideo = request.type() == proto::VIDEO;
  ServerTrack* track = nullptr;
  for (auto& known : participant->tracks) {
    // A request naming a known sid adds a codec to that track; a repeated
    // cid gets the track it already has.
    if ((!request.sid().empty() && known.info.sid() == request.sid()) || known.cid == request.cid()) track = &known;
  }
  // The limit applies to new tracks only: with 32 tracks a 33rd is refused, while a further codec
  // for one of the 32 is still accepted.
  if (!track && participant->tracks.size() >= kMaxTracksPerParticipant) {
    refuse(*participant, "a track", 0, tooMany("tracks", kMaxTracksPerParticipant));
    return;
  }
  // The codecs the request adds to those the track has, each once, in the
  // request's order; all checked before anything changes.
  std::unordered_set<std::string> mimes;
  if (track) {
    for (const auto& existing : track->info.codecs()) mimes.insert(existing.mime_type());
  }
  // Holds pointers into the request, which is fine as they are used before this method returns.
  // The track itself is not touched until the count has been checked.
  std::vector<std::pair<const proto::SimulcastCodec*, std::string>> added;
  for (const auto& codec : request.simulcast_codecs()) {
    if (codec.codec().empty()) continue;
    std::string mime = mimeType(isVideo ? "video" : "audio", codec.codec());
    // The insert fails for a codec the track has or the request already named, so sending the same
    // request again adds nothing.
    if (mimes.insert(mime).second) added.emplace_back(&codec, std::move(mime));
  }
  // A track with three codecs that is asked to take two new ones would have five, past the limit
  // of four, and gets neither.
  if (mimes.size() > kMaxCodecsPerTrack) {
    refuse(*participant, "a track", 0, tooMany("codecs on a track", kMaxCodecsPerTrack));
    return;
  }
  if (!track) {
    ServerTrack fresh;
    fresh.cid = request.cid();
    proto::TrackInfo& info = fresh.info;
    info.set_sid(makeSid("TR_"));
    info.set_type(request.type());
    info.set_name(request.name());
    info.set_source(request.source());
    info.set_muted(request.muted());
    info.set_width(request.width());
    info.set_height(request.height());
    // One layer or none is an ordinary track; simulcast starts at two.
    info.set_simulcast(request.layers_size() > 1);
    *info.mutable_layers() = request.layers();
    info.set_disable_dtx(request.disable_dtx());
    info.set_disable_red(request.disable_red());
    info.set_stereo(request.stereo());
    info.set_encryption(request.encryption());
    info.set_stream(request.stream());
    info.set_backup_codec_policy(request.backup_codec_policy());
    info.mutable_version()->set_unix_micro(nowMilliseconds() * 1000);
    participant->tracks.push_back(std::move(fresh));
    // Taken after the push, which may move the vector's elements. Pointers to tracks from before
    // it must not be used any more.
    track = &participant->tracks.back();
    ZT_LOG_OBJ(LogLevel::info, "RoomManager",
               "Participant " + participant->identity + " publishes track " + track->info.sid() + " (" +
                   request.name() + ", cid " + request.cid() + ")");
  }
  for (const auto& [codec, mime] : added) {
    auto* entry = track->info.add_codecs();
    entry->set_mime_type(mime);
    // A codec without a cid of its own shares the one of the request.
    entry->set_cid(codec->cid().empty() ? request.cid() : codec->cid());
    *entry->mutable_layers() = request.layers();
    // The first codec added names the track's type; later ones leave it alone. A track requested
    // without codecs gets it from its media line instead.
    if (track->info.mime_type().empty()) track->info.set_mime_type(mime);
  }
  // A repeated request is answered like the first, with the track as it is now, so a client that
  // asks again gets the same sid.
  if (participant->connection) {
    proto::SignalResponse response;
    response.mutable_track_published()->set_cid(request.cid());
    *response.mutable_track_published()->mutable_track() = track->info;
    participant->connection->send(response);
  }
  // The client may offer the track's m-line before asking for the track.
  if (!participant->mediaLines.empty()) applyMediaLines(participant, participant->mediaLines);
}

// Matches the participant's tracks with the lines of its latest offer: it drops tracks whose line
// stopped, then pairs waiting tracks with free lines, and tells the room if either happened. It
// runs after an answered offer and after a track request, since the two can come in either order.
void RoomManager::applyMediaLines(const std::shared_ptr<ServerParticipant>& participant,
                                  std::vector<MediaLine> lines) {
  // The call is posted from the peer session and can arrive after the participant has left.
  if (participant->state == proto::ParticipantInfo::DISCONNECTED) return;
  // Kept for addTrack, which runs the matching again when a track is requested after its line was
  // offered.
  participant->mediaLines = std::move(lines);
  const auto& offered = participant->mediaLines;
  bool changed = false;
  // Tracks whose line stopped sending, or is gone, are unpublished.
  std::vector<ServerTrack> kept;
  for (auto& track : participant->tracks) {
    // A track that never had a line has none to lose and goes on waiting.
    if (track.announced) {
      auto line = std::find_if(offered.begin(), offered.end(),
                               [&](const MediaLine& l) { return l.mid == track.info.mid(); });
      if (line == offered.end() || !line->sending) {
        ZT_LOG_OBJ(LogLevel::info, "RoomManager",
                   "Participant " + participant->identity + " unpublished track " + track.info.sid());
        changed = true;
        continue;
      }
    }
    kept.push_back(std::move(track));
  }
  // Replaces the vector, so pointers into the old one are invalid from here on.
  participant->tracks = std::move(kept);

  // A requested track takes the line that names it in its a=msid. Only a
  // line without a usable one (an older or another client) is guessed: it
  // goes to the earliest requested track of its kind, in line order, as
  // such a client adds a transceiver per requested track, one publish after
  // another. A line naming a track that was not requested (yet) waits.
  auto kindOf = [](const ServerTrack& track) { return track.info.type() == proto::AUDIO ? "audio" : "video"; };
  // Pairs a track with a line. The codecs from the request keep precedence: the line's codec is
  // taken only when the track has no type yet, and a codec that already has a mid keeps it.
  auto bind = [&](ServerTrack& track, const MediaLine& line) {
    track.announced = true;
    track.info.set_mid(line.mid);
    if (track.info.mime_type().empty() && !line.codec.empty()) track.info.set_mime_type(mimeType(line.kind, line.codec));
    for (auto& codec : *track.info.mutable_codecs()) {
      if (codec.mid().empty()) codec.set_mid(line.mid);
    }
    // A line counts as claimed from now on. This method does not release it when the track goes,
    // so the same mid is not given to a later track.
    participant->usedMids.insert(line.mid);
    changed = true;
  };
  // Looks at usedMids at the time of the call, so a line bound a moment ago is no longer offered
  // to the next track.
  auto unclaimed = [&](const MediaLine& line) { return line.sending && !participant->usedMids.contains(line.mid); };
  for (auto& track : participant->tracks) {
    if (track.announced || track.cid.empty()) continue;
    auto line = std::find_if(offered.begin(), offered.end(),
                             [&](const MediaLine& l) { return unclaimed(l) && l.trackId == track.cid; });
    if (line != offered.end()) bind(track, *line);
  }
  for (auto& track : participant->tracks) {
    if (track.announced) continue;
    auto line = std::find_if(offered.begin(), offered.end(), [&](const MediaLine& l) {
      // A line that names some track, or whose msid contradicts itself, is not guessed about, even
      // if its kind would fit.
      return unclaimed(l) && l.trackId.empty() && !l.msidConflict && l.kind == kindOf(track);
    });
    if (line == offered.end()) continue;
    ZT_LOG_OBJ(LogLevel::debug, "RoomManager",
               "Line " + line->mid + " of " + participant->identity + " names no track: guessed to be " +
                   track.info.sid() + " by its kind");
    bind(track, *line);
  }
  // What was left unpaired, and why: a line names a track that already has
  // a line, or whose msid contradicts itself.
  for (const auto& line : offered) {
    if (!unclaimed(line) || line.kind == "application") continue;
    auto named = std::find_if(participant->tracks.begin(), participant->tracks.end(),
                              [&](const ServerTrack& t) { return !line.trackId.empty() && t.cid == line.trackId; });
    if (line.msidConflict) {
      ZT_LOG_OBJ(LogLevel::warning, "RoomManager",
                 "Line " + line.mid + " of " + participant->identity + " names different tracks; left unpaired");
    } else if (named != participant->tracks.end() && named->announced) {
      ZT_LOG_OBJ(LogLevel::warning, "RoomManager",
                 "Line " + line.mid + " of " + participant->identity + " names track " + line.trackId +
                     ", which is on line " + named->info.mid() + "; left unpaired");
    }
  }
  // Renegotiations that leave the publisher's lines as they were end here, without a new version
  // or a broadcast.
  if (!changed) return;
  ++participant->version;
  tellRoom(*participant, participantUpdate(*participant));
  // Newly announced tracks can be forwarded now, and forwards of unpublished ones have to end.
  reconcile(participant->roomName);
}

// Returns whether the state changed. The caller tells the room, and does so only for an announced
// track; a repeated mute costs no version and no broadcast.
bool RoomManager::setMuted(ServerParticipant& participant, ServerTrack& track, bool muted) {
  if (track.info.muted() == muted) return false;
  track.info.set_muted(muted);
  // Subscribers decode again from a keyframe, each of its own layer.
  if (!muted && track.announced) {
    if (auto room = rooms_.find(participant.roomName); room != rooms_.end()) {
      for (const auto& other : room->second->participants()) {
        if (other->peer && other.get() != &participant) other->peer->requestKeyFrameForTrack(track.info.sid());
      }
    }
  }
  track.info.mutable_version()->set_unix_micro(nowMilliseconds() * 1000);
  ++participant.version;
  ZT_LOG_OBJ(LogLevel::debug, "RoomManager",
             "Track " + track.info.sid() + " of " + participant.identity + (muted ? " muted" : " unmuted"));
  return true;
}

// Null when the room or the identity is unknown, which the callers below treat alike.
std::shared_ptr<ServerParticipant> RoomManager::find(const std::string& roomName, const std::string& identity) const {
  auto it = rooms_.find(roomName);
  if (it == rooms_.end()) return nullptr;
  return it->second->findByIdentity(identity);
}

std::vector<RoomManager::TrackView> RoomManager::tracks(const std::string& roomName,
                                                        const std::string& identity) const {
  std::vector<TrackView> out;
  auto participant = find(roomName, identity);
  if (!participant) return out;
  for (const auto& track : participant->tracks) {
    TrackView view{track.info, track.announced, {}};
    // Streams are looked up by mid, which a track has from the moment it is announced.
    if (participant->peer && track.announced) {
      view.streams = participant->peer->receivedStreams(track.info.mid());
      view.keyFramesRequested = participant->peer->keyFramesRequested(track.info.mid());
    }
    out.push_back(std::move(view));
  }
  return out;
}

std::optional<proto::SubscriptionPermission> RoomManager::subscriptionPermission(const std::string& roomName,
                                                                                const std::string& identity) const {
  auto participant = find(roomName, identity);
  if (!participant) return std::nullopt;
  return participant->subscriptionPermission;
}

// Mutes from the server's side. The client is told even if the state here is the same already, and
// the result says whether the track exists, not whether anything changed.
bool RoomManager::muteTrack(const std::string& roomName, const std::string& identity, const std::string& trackSid,
                            bool muted) {
  auto participant = find(roomName, identity);
  ServerTrack* track = participant ? participant->findTrack(trackSid) : nullptr;
  if (!track) return false;
  if (participant->connection) {
    proto::SignalResponse response;
    response.mutable_mute()->set_sid(trackSid);
    response.mutable_mute()->set_muted(muted);
    participant->connection->send(response);
  }
  if (setMuted(*participant, *track, muted) && track->announced) {
    tellRoom(*participant, participantUpdate(*participant));
  }
  return true;
}

// Takes the lines as if they came from an answered offer, without involving the peer session.
bool RoomManager::applyOfferedMediaLines(const std::string& roomName, const std::string& identity,
                                         std::vector<MediaLine> lines) {
  auto participant = find(roomName, identity);
  if (!participant) return false;
  applyMediaLines(participant, std::move(lines));
  return true;
}

bool RoomManager::unpublishTrack(const std::string& roomName, const std::string& identity,
                                 const std::string& trackSid) {
  auto participant = find(roomName, identity);
  if (!participant) return false;
  auto it = std::find_if(participant->tracks.begin(), participant->tracks.end(),
                         [&](const ServerTrack& t) { return t.info.sid() == trackSid; });
  if (it == participant->tracks.end()) return false;
  // Read before the erase, which invalidates the iterator.
  const bool announced = it->announced;
  participant->tracks.erase(it);
  ZT_LOG_OBJ(LogLevel::info, "RoomManager", "Unpublished track " + trackSid + " of " + identity);
  if (participant->connection) {
    proto::SignalResponse response;
    response.mutable_track_unpublished()->set_track_sid(trackSid);
    participant->connection->send(response);
  }
  // The room never heard of an unannounced track, so its removal concerns only the publisher, told
  // above.
  if (announced) {
    ++participant->version;
    tellRoom(*participant, participantUpdate(*participant));
    reconcile(roomName);
  }
  return true;
}

// Reports the participant as speaking now and as silent after the given number of seconds. Other
// scenarios are logged and ignored.
void RoomManager::simulate(const std::shared_ptr<ServerParticipant>& participant,
                           const proto::SimulateScenario& scenario) {
  if (scenario.scenario_case() != proto::SimulateScenario::kSpeakerUpdate) {
    ZT_LOG_OBJ(LogLevel::debug, "RoomManager",
               "Simulated scenario not handled: case " + std::to_string(scenario.scenario_case()));
    return;
  }
  // Captures nothing, so the timer's handler can hold a copy that outlives this call.
  auto speakers = [](const ServerParticipant& p, bool active) {
    proto::SignalResponse response;
    auto* speaker = response.mutable_speakers_changed()->add_speakers();
    speaker->set_sid(p.sid);
    speaker->set_level(active ? 0.5f : 0.0f);
    speaker->set_active(active);
    return response;
  };
  tellRoom(*participant, speakers(*participant, true));
  // A later simulation replaces the pending end of an earlier one.
  if (participant->speakingTimer) participant->speakingTimer->cancel();
  participant->speakingTimer = std::make_unique<boost::asio::steady_timer>(executor_);
  // A negative duration counts as 0 and ends the speaking at once.
  participant->speakingTimer->expires_after(std::chrono::seconds(std::max(0, scenario.speaker_update())));
  // The participant owns the timer, so a strong pointer in its handler would keep both alive until
  // it fires.
  std::weak_ptr<ServerParticipant> weak = participant;
  participant->speakingTimer->async_wait([this, weak, speakers](const boost::system::error_code& ec) {
    // Set when the timer was cancelled, by a departure, a shutdown or a newer simulation that
    // sends its own end.
    if (ec) return;
    auto p = weak.lock();
    if (!p || p->state == proto::ParticipantInfo::DISCONNECTED) return;
    tellRoom(*p, speakers(*p, false));
  });
}

// Broadcasts a change of the participant to the whole room, itself included. For a hidden
// participant it goes to that participant alone, so the others do not learn of it.
void RoomManager::tellRoom(const ServerParticipant& participant, const proto::SignalResponse& response) {
  if (participant.claims.grant.hidden) {
    if (participant.connection) participant.connection->send(response);
    return;
  }
  auto roomIt = rooms_.find(participant.roomName);
  if (roomIt != rooms_.end()) roomIt->second->broadcast(response);
}

// Answers a request that exceeded a limit. The text says which one and quotes no value from the
// request, so it can go to the client and the log alike.
void RoomManager::refuse(const ServerParticipant& participant, std::string_view request, std::uint32_t requestId,
                         const std::string& why) {
  ZT_LOG_OBJ(LogLevel::info, "RoomManager",
             "Refused " + std::string(request) + " from " + participant.identity + ": " + why);
  if (!participant.connection) return;
  proto::SignalResponse response;
  auto* answer = response.mutable_request_response();
  answer->set_request_id(requestId);
  answer->set_reason(proto::RequestResponse::LIMIT_EXCEEDED);
  answer->set_message(why);
  participant.connection->send(response);
}

void RoomManager::answerPing(ServerParticipant& participant, const proto::SignalRequest& request) {
  if (!answersPings_ || !participant.connection) return;
  proto::SignalResponse response;
  if (request.message_case() == proto::SignalRequest::kPing) {
    // The older ping is answered by its own value; the newer one, below, also gets the server's
    // time.
    response.set_pong(request.ping());
  } else {
    response.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
    // The time the ping was handled, before a configured delay is added.
    response.mutable_pong_resp()->set_timestamp(nowMilliseconds());
  }
  const std::int64_t delay = pingAnswerDelayMs_;
  if (delay <= 0) {
    participant.connection->send(response);
    return;
  }
  // The handler holds the timer itself, as nothing else does; without that it would be destroyed
  // on return and its wait cancelled. The connection is held weakly, so a waiting pong does not
  // keep a closed one alive.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, std::chrono::milliseconds(delay));
  std::weak_ptr<SignalConnection> connection = participant.connection;
  timer->async_wait([timer, connection, response](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto open = connection.lock()) open->send(response);
  });
}

// A lost signal connection is not yet a departure. The participant stays in its room with its peer
// session running, so media can go on while the client reconnects, until the timer removes it.
void RoomManager::onClose(SignalConnection& connection) {
  auto it = byConnection_.find(&connection);
  // The connection was detached on purpose, by a departure, a resume or a shutdown, and there is
  // nothing left to do.
  if (it == byConnection_.end()) return;
  std::shared_ptr<ServerParticipant> participant = it->second;
  byConnection_.erase(it);
  participant->connection.reset();
  if (options_.departureTimeout <= 0) {
    depart(participant, proto::SIGNAL_CLOSE);
    return;
  }
  ZT_LOG_OBJ(LogLevel::debug, "RoomManager", "Participant " + participant->identity + " lost its signal connection");
  participant->departureTimer = std::make_unique<boost::asio::steady_timer>(executor_);
  // The option is in seconds and may have a fraction: 0.5 waits 500 ms.
  participant->departureTimer->expires_after(
      std::chrono::milliseconds(static_cast<std::int64_t>(options_.departureTimeout * 1000)));
  std::weak_ptr<ServerParticipant> weak = participant;
  participant->departureTimer->async_wait([this, weak](const boost::system::error_code& ec) {
    if (ec) return;
    // A participant with a connection has been resumed in the meantime and stays.
    if (auto p = weak.lock(); p && !p->connection) depart(p, proto::SIGNAL_CLOSE);
  });
}

// Ends every session without announcing departures, since all participants are told to leave
// anyway. The peer connections go on closing in the background; waitForClosedPeers waits for them.
void RoomManager::shutdown() {
  // Moved out first, so that whatever looks for a room during the shutdown finds none. The clear
  // below is needed because a moved-from map is not guaranteed to be empty.
  auto rooms = std::move(rooms_);
  rooms_.clear();
  for (auto& [name, room] : rooms) {
    for (const auto& participant : room->participants()) {
      if (participant->departureTimer) participant->departureTimer->cancel();
      if (participant->speakingTimer) participant->speakingTimer->cancel();
      if (participant->connection) {
        sendLeave(*participant->connection, proto::SERVER_SHUTDOWN, false, proto::LeaveRequest::DISCONNECT);
        participant->connection->close();
      }
      participant->connection.reset();
      if (participant->peer) closePeer(*participant);
    }
  }
  byConnection_.clear();
}

std::vector<std::string> RoomManager::identities(const std::string& roomName) const {
  std::vector<std::string> out;
  auto it = rooms_.find(roomName);
  if (it == rooms_.end()) return out;
  for (const auto& p : it->second->participants()) out.push_back(p->identity);
  return out;
}

// Sends the same response to one participant over and over; a count of 0 or less sends nothing.
void RoomManager::flood(const std::string& roomName, const std::string& identity,
                        const proto::SignalResponse& response, int count) {
  auto it = rooms_.find(roomName);
  if (it == rooms_.end()) return;
  auto participant = it->second->findByIdentity(identity);
  if (!participant || !participant->connection) return;
  for (int i = 0; i < count; ++i) participant->connection->send(response);
}

proto::JoinResponse RoomManager::joinResponse(const ServerRoom& room, const ServerParticipant& participant) const {
  proto::JoinResponse join;
  *join.mutable_room() = room.info();
  *join.mutable_participant() = participant.info();
  for (const auto& other : room.participants()) {
    // Hidden participants are left out, in line with join and depart, which do not announce them
    // either.
    if (other.get() != &participant && !other->claims.grant.hidden) *join.add_other_participants() = other->info();
  }
  join.set_server_version(std::string(ZentrelSDK::version));
  // The same option goes to the peer session in startPeer. The two have to agree, as it decides
  // which side's data channels carry packets.
  join.set_subscriber_primary(options_.subscriberPrimary);
  join.set_server_region(options_.region);
  join.set_ping_interval(options_.pingInterval);
  join.set_ping_timeout(options_.pingTimeout);
  auto* info = join.mutable_server_info();
  info->set_edition(proto::ServerInfo::Standard);
  info->set_version(std::string(ZentrelSDK::version));
  info->set_protocol(12);
  info->set_region(options_.region);
  info->set_node_id(nodeId_);
  auto* opus = join.add_enabled_publish_codecs();
  opus->set_mime("audio/opus");
  auto* vp8 = join.add_enabled_publish_codecs();
  vp8->set_mime("video/VP8");
  return join;
}

// Sends the message and leaves the connection open; the caller closes it afterwards.
void RoomManager::sendLeave(SignalConnection& connection, proto::DisconnectReason reason, bool canReconnect,
                            proto::LeaveRequest::Action action) {
  proto::SignalResponse response;
  auto* leave = response.mutable_leave();
  leave->set_can_reconnect(canReconnect);
  leave->set_reason(reason);
  leave->set_action(action);
  connection.send(response);
}

}  // namespace zentrel::server

namespace zentrel::server {

// Starts closing the peer session and keeps the task, so that waitForClosedPeers can wait for it.
// The session's callbacks stop at once, but its connections close later. The participant keeps its
// pointer to the session.
void RoomManager::closePeer(ServerParticipant& participant) {
  if (!participant.peer) return;
  TaskHandle closing = participant.peer->close();
  std::lock_guard<std::mutex> lock(closingMutex_);
  // Finished tasks are cleared out whenever a new one comes, so a server that runs for long does
  // not collect them.
  std::erase_if(closingPeers_, [](const TaskHandle& task) { return task.isFinished(); });
  if (closing) closingPeers_.push_back(std::move(closing));
}

// Polls every 10 ms until the closing tasks are done or the limit has passed, and returns in both
// cases without saying which. A limit of 0 still makes one check.
void RoomManager::waitForClosedPeers(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // Held for the check only, not during the sleep, so closePeer is not blocked meanwhile.
      std::lock_guard<std::mutex> lock(closingMutex_);
      std::erase_if(closingPeers_, [](const TaskHandle& task) { return task.isFinished(); });
      if (closingPeers_.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Creates the peer session and its callbacks. They can be called from any thread, so each one
// posts its work to the executor, where participants and rooms may be touched.
void RoomManager::startPeer(const std::shared_ptr<ServerParticipant>& participant) {
  // The participant owns the session and the session its callbacks; a strong pointer in them would
  // close a cycle and neither would ever be freed.
  std::weak_ptr<ServerParticipant> weak = participant;
  auto executor = executor_;
  auto sendSignal = [executor, weak](proto::SignalResponse response) {
    boost::asio::post(executor, [weak, response = std::move(response)] {
      // The connection is looked up at delivery, so after a resume signals go to the new one.
      // Signals that come while there is none are dropped.
      if (auto p = weak.lock(); p && p->connection) p->connection->send(response);
    });
  };
  auto onPacket = [this, executor, weak](proto::DataPacket packet) {
    boost::asio::post(executor, [this, weak, packet = std::move(packet)]() mutable {
      if (auto p = weak.lock()) forward(p, std::move(packet));
    });
  };
  auto onMediaLines = [this, executor, weak](std::vector<MediaLine> lines) {
    boost::asio::post(executor, [this, weak, lines = std::move(lines)]() mutable {
      if (auto p = weak.lock()) applyMediaLines(p, std::move(lines));
    });
  };
  participant->peer = PeerSession::create(options_.subscriberPrimary, std::move(sendSignal), std::move(onPacket),
                                          std::move(onMediaLines), livePeers_);
}

// Relays a data packet to the other participants of the sender's room, or to the destinations it
// names. The order matters: the sender is stamped first, because the size limit is for the packet
// as relayed.
void RoomManager::forward(const std::shared_ptr<ServerParticipant>& sender, proto::DataPacket packet) {
  if (sender->state == proto::ParticipantInfo::DISCONNECTED) return;
  auto roomIt = rooms_.find(sender->roomName);
  if (roomIt == rooms_.end()) return;
  // Overwrites whatever the client wrote, so receivers see the identity from the sender's token.
  packet.set_participant_identity(sender->identity);
  std::set<std::string> destinations(packet.destination_identities().begin(), packet.destination_identities().end());
  const auto value = packet.value_case();
  if (value == proto::DataPacket::kSpeaker) {
    // Who is speaking is the server's word; a participant claiming it for
    // others is not passed on.
    ZT_LOG_OBJ(LogLevel::debug, "RoomManager", "Dropped a speaker packet from " + sender->identity);
    return;
  }
  if (destinations.empty() && (value == proto::DataPacket::kRpcRequest || value == proto::DataPacket::kRpcAck ||
                               value == proto::DataPacket::kRpcResponse)) {
    // A call, its ack and its answer are for one participant only.
    ZT_LOG_OBJ(LogLevel::debug, "RoomManager", "Dropped an RPC packet without destination from " + sender->identity);
    return;
  }
  if (packet.has_user()) {
    packet.mutable_user()->set_participant_identity(sender->identity);
    packet.mutable_user()->set_participant_sid(sender->sid);
    // A user packet can name its receivers inside as well. That list counts only when the packet's
    // own is empty, and if both are, everyone else gets it.
    if (destinations.empty()) {
      destinations.insert(packet.user().destination_identities().begin(), packet.user().destination_identities().end());
    }
  }
  if (auto refusal = exceededLimit(packet)) {
    // Nothing answers a data packet: the drop is logged, the 1st, 2nd, 4th...
    const std::uint64_t dropped = ++sender->droppedDataPackets;
    // True for powers of two: 4 & 3 is 0 and gets logged, 6 & 5 is 4 and does not. A client that
    // keeps sending large packets thus adds ever fewer lines to the log.
    if ((dropped & (dropped - 1)) == 0) {
      ZT_LOG_OBJ(LogLevel::warning, "RoomManager",
                 "Dropped a data packet from " + sender->identity + ": " + *refusal + " (" + std::to_string(dropped) +
                     " dropped so far)");
    }
    return;
  }
  for (const auto& receiver : roomIt->second->participants()) {
    if (receiver == sender || !receiver->peer) continue;
    // Destinations not in the room are passed over without telling the sender.
    if (!destinations.empty() && !destinations.contains(receiver->identity)) continue;
    receiver->peer->sendPacket(packet);
  }
}

}  // namespace zentrel::server

namespace zentrel::server {
namespace {

// Builds the codec a subscriber's line is offered with. Audio is fixed to Opus; video takes the
// part after the slash in upper case, so "video/vp8" gives "VP8", and falls back to VP8 when the
// type is empty or has no slash.
rtc::ForwardedCodec forwardedCodec(const proto::TrackInfo& info) {
  rtc::ForwardedCodec codec;
  if (info.type() == proto::AUDIO) {
    codec.kind = rtc::MediaType::audio;
    codec.encodingName = "OPUS";
    codec.clockRate = 48000;
    codec.channels = 2;
    return codec;
  }
  codec.kind = rtc::MediaType::video;
  const std::string& mime = info.mime_type();
  const auto slash = mime.find('/');
  codec.encodingName = slash == std::string::npos ? "VP8" : mime.substr(slash + 1);
  std::transform(codec.encodingName.begin(), codec.encodingName.end(), codec.encodingName.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  codec.clockRate = 90000;
  return codec;
}

}  // namespace

// Records what the participant asked for and leaves the starting and stopping to reconcile.
// Unknown sids are answered one by one and do not hold up the others in the request.
void RoomManager::updateSubscription(const std::shared_ptr<ServerParticipant>& participant,
                                     const proto::UpdateSubscription& update) {
  auto roomIt = rooms_.find(participant->roomName);
  if (roomIt == rooms_.end()) return;
  std::vector<std::string> sids(update.track_sids().begin(), update.track_sids().end());
  for (const auto& tracks : update.participant_tracks()) {
    sids.insert(sids.end(), tracks.track_sids().begin(), tracks.track_sids().end());
  }
  const auto others = tracksOfOthers(*roomIt->second, *participant);
  for (const auto& sid : sids) {
    // Tracks not announced yet count as known, so a request for one is kept and takes effect when
    // it is announced.
    if (!others.contains(sid)) {
      ZT_LOG_OBJ(LogLevel::debug, "RoomManager",
                 "Participant " + participant->identity + " asked about an unknown track " + sid);
      if (participant->connection) {
        proto::SignalResponse response;
        response.mutable_subscription_response()->set_track_sid(sid);
        response.mutable_subscription_response()->set_err(proto::SE_TRACK_NOTFOUND);
        participant->connection->send(response);
      }
      continue;
    }
    if (update.subscribe()) {
      // A sid is in one of the two sets at most: the latest request wins, and wantsTrack never
      // finds both.
      participant->subscribeRequested.insert(sid);
      participant->unsubscribeRequested.erase(sid);
    } else {
      participant->unsubscribeRequested.insert(sid);
      participant->subscribeRequested.erase(sid);
    }
  }
  // Once after the whole list, so a request for many tracks goes through the room a single time.
  reconcile(participant->roomName);
}

// Brings forwarding in line with the room's present state, for each pair of subscriber and
// publisher. It works from the stored subscriptions, so calling it again without a change sends
// nothing, and it can follow any event without knowing what changed.
void RoomManager::reconcile(const std::string& roomName) {
  auto roomIt = rooms_.find(roomName);
  if (roomIt == rooms_.end()) return;
  const auto& participants = roomIt->second->participants();
  auto send = [](const ServerParticipant& to, const proto::SignalResponse& response) {
    if (to.connection) to.connection->send(response);
  };
  for (const auto& subscriber : participants) {
    if (subscriber->state == proto::ParticipantInfo::DISCONNECTED) continue;
    // Tracks that are announced and wanted by this subscriber, also those it is refused. Records
    // outside this set are removed at the end.
    std::set<std::string> present;
    // Announced tracks, wanted or not. It tells apart a track that is gone from one the subscriber
    // merely dropped.
    std::set<std::string> existing;
    for (const auto& publisher : participants) {
      if (publisher == subscriber || publisher->state == proto::ParticipantInfo::DISCONNECTED) continue;
      for (const auto& track : publisher->tracks) {
        const std::string& sid = track.info.sid();
        if (track.announced) existing.insert(sid);
        if (!track.announced || !subscriber->wantsTrack(sid)) continue;
        present.insert(sid);
        // Creates the record on first sight, with nothing forwarded and no permission sent.
        ServerSubscription& subscription = subscriber->subscriptions[sid];
        subscription.publisherSid = publisher->sid;
        const bool allowed = publisher->allowsSubscriber(*subscriber, sid);
        // A permission never sent counts as allowed. So a first refusal is sent and a first
        // permission is not, while later on each change goes out once: after a refusal, "allowed"
        // is sent, and the next refusal again.
        if (allowed == !subscription.allowedSent.value_or(true)) {
          // Told when refused, and again once allowed after a refusal.
          proto::SignalResponse response;
          auto* update = response.mutable_subscription_permission_update();
          update->set_participant_sid(publisher->sid);
          update->set_track_sid(sid);
          update->set_allowed(allowed);
          send(*subscriber, response);
          subscription.allowedSent = allowed;
        }
        if (!allowed) {
          // The track still exists, so false keeps the line idle for reuse. The record stays too,
          // so that a later permission can start the forwarding again.
          if (subscription.forwarding && subscriber->peer) subscriber->peer->stopForwarding(sid, false);
          subscription.forwarding = false;
          continue;
        }
        // Without both peer sessions nothing is started and the flag stays false, which lets a
        // later run try again.
        if (subscription.forwarding || !subscriber->peer || !publisher->peer) continue;
        subscriber->peer->startForwarding(sid, publisher->sid, publisher->peer, track.info.mid(),
                                          forwardedCodec(track.info));
        subscription.forwarding = true;
        // The publisher is told when forwarding starts, once per subscriber, as the flag above
        // stops further runs from getting here.
        proto::SignalResponse response;
        response.mutable_track_subscribed()->set_track_sid(sid);
        send(*publisher, response);
      }
    }
    for (auto it = subscriber->subscriptions.begin(); it != subscriber->subscriptions.end();) {
      if (present.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second.forwarding && subscriber->peer) {
        // The second argument says whether the track is gone. After an unsubscribe the sid is
        // still in existing, so it is false and the line stays; after an unpublish or a departure
        // it is true.
        subscriber->peer->stopForwarding(it->first, !existing.contains(it->first));
      }
      // The erase returns the next element, which is why the loop advances by hand.
      it = subscriber->subscriptions.erase(it);
    }
  }
}

std::vector<ForwardedTrack> RoomManager::forwardedTracks(const std::string& roomName,
                                                         const std::string& identity) const {
  auto participant = find(roomName, identity);
  if (!participant || !participant->peer) return {};
  return participant->peer->forwardedTracks();
}

// The identity is the publisher's, since keyframe requests go to the participant that sends the
// stream. False means there is no such participant or it has no peer session.
bool RoomManager::setKeyFrameRequestFilter(const std::string& roomName, const std::string& identity,
                                           std::function<bool(std::uint32_t ssrc)> filter) {
  auto participant = find(roomName, identity);
  if (!participant || !participant->peer) return false;
  participant->peer->setKeyFrameRequestFilter(std::move(filter));
  return true;
}

std::vector<std::string> RoomManager::subscribedTracks(const std::string& roomName,
                                                       const std::string& identity) const {
  std::vector<std::string> out;
  auto participant = find(roomName, identity);
  if (!participant) return out;
  for (const auto& [sid, subscription] : participant->subscriptions) {
    // Leaves out tracks that are wanted but refused, or not started yet.
    if (subscription.forwarding) out.push_back(sid);
  }
  return out;
}

}  // namespace zentrel::server

/*
 * Carries out what the local participant asks of its room: sending data packets and RPC calls,
 * changing its own name, metadata and attributes, and publishing, muting and unpublishing tracks.
 * The work is done by coroutines that hold a shared pointer to the participant, and the public
 * methods run them by blocking on them or by spawning them with a completion. A publish checks
 * permissions, starts the track, asks the server to add it, attaches a transceiver on the engine
 * queue, and only then records the publication and tells the delegates. Unpublishing takes the
 * record out first and then undoes the rest. Participant and track state is shared between these
 * coroutines, so the order of steps around each suspension matters.
 */
#include <zentrel/local_participant.h>

#include <zentrel/audio_encoding.h>
#include <zentrel/broadcast_manager.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_track_publication.h>
#include <zentrel/local_video_track.h>
#include <zentrel/logging.h>
#include <zentrel/video_capturer.h>

#include <boost/asio/post.hpp>

#include <algorithm>

#include "data/rpc_endpoint.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection.h"
#include "engine/peer_connection_factory.h"
#include "engine/rtp_sender.h"
#include "engine/rtp_transceiver.h"
#include "participant/participant_impl.h"
#include "session/transport.h"
#include "support/block_on.h"
#include "support/executors.h"
#include "support/impl_access.h"
#include "support/task.h"
#include "support/utils.h"
#include "track/local_audio_track_impl.h"
#include "track/local_track_publication_impl.h"
#include "track/local_video_track_impl.h"
#include "track/track_impl.h"
#include "video/video_capturer_impl.h"
#include "video/video_encodings.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

// Gets the room or throws invalidState. The shared pointer returned keeps the room alive while the
// caller uses it, including across suspensions.
std::shared_ptr<ParticipantRoom> requireRoom(const Participant::Impl& impl) {
  auto room = impl.room();
  if (!room) {
    ZT_LOG_OBJ(LogLevel::error, "LocalParticipant", "Room is nil");
    throw ZentrelError(ZentrelErrorType::invalidState, "Room is nil");
  }
  return room;
}

// The packet a publishData call sends, and the room to send it through.
std::pair<std::shared_ptr<ParticipantRoom>, proto::DataPacket> preparePublishData(
    const std::shared_ptr<LocalParticipant>& self, std::string data, const std::optional<DataPublishOptions>& given) {
  auto room = requireRoom(ImplAccess::of(*self));
  // Options given by the caller replace the room's defaults as a whole; the two are not merged
  // field by field.
  const DataPublishOptions options =
      given ? *given : room->defaultDataPublishOptions();
  auto identity = self->identity();
  // The packet names its sender, so a participant that has no identity yet cannot send and the
  // call throws.
  if (!identity) throw ZentrelError(ZentrelErrorType::invalidState, "identity is nil");
  proto::DataPacket packet;
  packet.set_kind(options.reliable ? proto::DataPacket::RELIABLE : proto::DataPacket::LOSSY);
  proto::UserPacket& user = *packet.mutable_user();
  user.set_participant_identity(identity->stringValue());
  user.set_payload(std::move(data));
  for (const auto& destination : options.destinationIdentities) {
    user.add_destination_identities(destination.stringValue());
  }
  // A missing topic and an empty one look the same on the wire.
  user.set_topic(options.topic.value_or(""));
  return {std::move(room), std::move(packet)};
}

// Sends the change, then takes it locally: the local events then report
// what the server was asked for.
awaitable<void> updateBody(std::shared_ptr<LocalParticipant> self, std::optional<std::string> name,
                           std::optional<std::string> metadata,
                           std::optional<std::map<std::string, std::string>> attributes) {
  auto room = requireRoom(ImplAccess::of(*self));
  // The version is read before the suspension and compared after it, so that participant info
  // arriving while the request is under way is not overwritten with the older values sent here.
  const std::uint32_t version = ImplAccess::of(*self).infoVersion();
  // Passed without moving because the same values are needed again below. If the request throws,
  // the local state stays as it was.
  co_await room->updateLocalParticipant(name, metadata, attributes);
  ImplAccess::of(*self).mutateUnlessInfoChangedSince(version, [&](Participant::State& s) {
    // An absent value leaves its field alone, while a present but empty string is stored as such.
    // Attributes replace the whole map, so with a and b stored, passing only a drops b.
    if (name) s.name = name;
    if (metadata) s.metadata = metadata;
    if (attributes) s.attributes = *attributes;
  });
}

// The participant must already be owned by a shared pointer, or shared_from_this throws; this
// rules out calls from a constructor. The unchecked cast holds because the argument is a
// LocalParticipant to begin with.
std::shared_ptr<LocalParticipant> selfOf(LocalParticipant& participant) {
  return std::static_pointer_cast<LocalParticipant>(participant.shared_from_this());
}

}  // namespace

// Both forms put the packet on the room's send queue during the call, so
// packets leave in the order of the calls, whichever form made them.
void LocalParticipant::publishData(std::string data, std::optional<DataPublishOptions> options) {
  auto [room, packet] = preparePublishData(selfOf(*this), std::move(data), options);
  // Waits for the send to finish and throws its error to the caller.
  blockOn(room->send(std::move(packet)));
}

void LocalParticipant::publishData(std::string data, std::optional<DataPublishOptions> options,
                                   std::function<void(std::optional<ZentrelError>)> completion) {
  // Turns the outcome of a send into the completion's form: a null exception pointer becomes
  // nullopt, anything else a ZentrelError. An empty completion is allowed and ignored.
  auto report = [completion = std::move(completion)](std::exception_ptr error) {
    if (!completion) return;
    if (error) {
      completion(ZentrelError::from(normalizeCancellation(error)));
    } else {
      completion(std::nullopt);
    }
  };
  // An error while building the packet, such as a missing room or identity, reaches the completion
  // instead of being thrown from this call.
  try {
    auto [room, packet] = preparePublishData(selfOf(*this), std::move(data), options);
    room->send(std::move(packet), std::move(report));
  } catch (...) {
    // Completions run on the pool, never inline.
    boost::asio::post(Executors::shared(), [report, error = std::current_exception()] { report(error); });
  }
}

void LocalParticipant::setMetadata(std::string metadata) {
  // The two nullopt arguments make updateBody leave the name and the attributes untouched.
  blockOn(updateBody(selfOf(*this), std::nullopt, std::move(metadata), std::nullopt));
}

void LocalParticipant::setName(std::string name) {
  blockOn(updateBody(selfOf(*this), std::move(name), std::nullopt, std::nullopt));
}

void LocalParticipant::setAttributes(std::map<std::string, std::string> attributes) {
  // The map given becomes the full set of local attributes, so a caller that wants to change one
  // key must pass the others along too.
  blockOn(updateBody(selfOf(*this), std::nullopt, std::nullopt, std::move(attributes)));
}

void LocalParticipant::registerRpcMethod(const std::string& method, RpcHandler handler) {
  // A missing room is logged here and not thrown, unlike in unregisterRpcMethod, so a caller
  // cannot tell from the return that nothing was registered.
  try {
    auto room = requireRoom(impl());
    room->rpcEndpoint()->registerRpcMethod(method, std::move(handler));
  } catch (const std::exception& e) {
    ZT_LOG_OBJ(LogLevel::error, "LocalParticipant", e.what());
  }
}

void LocalParticipant::unregisterRpcMethod(const std::string& method) {
  auto room = requireRoom(impl());
  room->rpcEndpoint()->unregisterRpcMethod(method);
}

std::string LocalParticipant::performRpc(const ParticipantIdentity& destinationIdentity, const std::string& method,
                                         const std::string& payload, double responseTimeout) {
  auto room = requireRoom(impl());
  // Blocks the calling thread until the response or an error arrives; the error is thrown from
  // here.
  return blockOn(room->rpcEndpoint()->performRpc(destinationIdentity, method, payload, responseTimeout));
}

void LocalParticipant::performRpc(const ParticipantIdentity& destinationIdentity, const std::string& method,
                                  const std::string& payload, double responseTimeout,
                                  std::function<void(std::optional<std::string>, std::exception_ptr)> completion) {
  // The lambda captures nothing and takes everything by value. Parameters are copied into the
  // coroutine's frame, whereas captures would die with the lambda object, and the caller's
  // references may be gone once this method returns.
  auto body = [](std::shared_ptr<LocalParticipant> self, ParticipantIdentity destination, std::string method,
                 std::string payload, double timeout,
                 std::function<void(std::optional<std::string>, std::exception_ptr)> completion) -> awaitable<void> {
    std::optional<std::string> result;
    std::exception_ptr error;
    try {
      auto room = requireRoom(ImplAccess::of(*self));
      std::string response = co_await room->rpcEndpoint()->performRpc(destination, method, payload, timeout);
      result = std::move(response);
    } catch (...) {
      // Either the result or the error is set when the completion runs, not both. A missing room
      // ends up here as well, so it is reported and not thrown at the caller.
      error = normalizeCancellation(std::current_exception());
    }
    // Called outside the try block, so an exception thrown by the completion itself does not cause
    // a second call with an error.
    if (completion) completion(std::move(result), error);
  };
  spawnTask(body(selfOf(*this), destinationIdentity, method, payload, responseTimeout, std::move(completion)));
}

// -- publishing ----------------------------------------------------------------

namespace {

constexpr const char* logType = "LocalParticipant";

using PublishOptions = LocalParticipant::PublishOptions;

// The reference is good only as long as the track lives, so coroutines that keep it across
// suspensions also hold the track's shared pointer. The track must not be null.
Track::Impl& trackImpl(const std::shared_ptr<Track>& track) { return ImplAccess::of(static_cast<Track&>(*track)); }

std::string describe(const std::shared_ptr<Track>& track) {
  // A track that has not been published may have no sid yet, which is printed as nil.
  const auto sid = trackImpl(track).state.get(&TrackInternalState::sid);
  return std::string(track->kind() == TrackKind::audio ? "LocalAudioTrack" : "LocalVideoTrack") +
         "(sid: " + (sid ? sid->stringValue() : std::string("nil")) + ", name: " + track->name() +
         ", source: " + std::string(toString(track->source())) + ")";
}

std::string describe(const std::optional<PublishOptions>& options) {
  if (!options) return "nil";
  if (const auto* video = std::get_if<VideoPublishOptions>(&*options)) {
    return "VideoPublishOptions(name: " + video->name.value_or("nil") +
           ", simulcast: " + (video->simulcast ? "true" : "false") +
           ", preferredCodec: " + (video->preferredCodec ? video->preferredCodec->name() : std::string("nil")) + ")";
  }
  // Whatever is not video is taken to be audio. Adding a third kind to PublishOptions would make
  // this get throw, even though the text is only for the log.
  const auto& audio = std::get<AudioPublishOptions>(*options);
  return "AudioPublishOptions(name: " + audio.name.value_or("nil") + ", dtx: " + (audio.dtx ? "true" : "false") +
         ", red: " + (audio.red ? "true" : "false") + ")";
}

std::string describe(const std::vector<rtc::RtpEncodingParameters>& encodings) {
  std::string text;
  for (const auto& e : encodings) {
    if (!text.empty()) text += ", ";
    text += "RtpEncodingParameters(rid: " + e.rid.value_or("nil") + ", active: " + (e.isActive ? "true" : "false") +
            ", maxBitrateBps: " + (e.maxBitrateBps ? std::to_string(*e.maxBitrateBps) : std::string("nil")) + ")";
  }
  return text;
}

proto::TrackSource wireSource(TrackSource source) {
  switch (source) {
    case TrackSource::camera: return proto::CAMERA;
    case TrackSource::microphone: return proto::MICROPHONE;
    case TrackSource::screenShareVideo: return proto::SCREEN_SHARE;
    case TrackSource::screenShareAudio: return proto::SCREEN_SHARE_AUDIO;
    case TrackSource::unknown: break;
  }
  // Reached for the unknown source and for a value outside the enumeration. The switch has no
  // default, which lets a compiler warn when a new source is added without a case.
  return proto::UNKNOWN;
}

// Chooses what the video sender gives up when it is short of resources. An empty result means
// attachTransceiver leaves the sender's parameters alone, which differs from disabled, an explicit
// setting. With automatic, a camera without simulcast gives an empty result, while the same camera
// with simulcast, or a screen share, gives maintainResolution.
std::optional<rtc::DegradationPreference> senderDegradation(DegradationPreference preference, bool isScreenShare,
                                                            bool simulcast) {
  switch (preference) {
    case DegradationPreference::automatic:
      if (isScreenShare || simulcast) return rtc::DegradationPreference::maintainResolution;
      return std::nullopt;
    case DegradationPreference::disabled: return rtc::DegradationPreference::disabled;
    case DegradationPreference::maintainFramerate: return rtc::DegradationPreference::maintainFramerate;
    case DegradationPreference::maintainResolution: return rtc::DegradationPreference::maintainResolution;
    case DegradationPreference::balanced: return rtc::DegradationPreference::balanced;
  }
  return std::nullopt;
}

std::string lower(std::string text) {
  // The parameter is an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The codec first, then every other video codec of the engine except the
// excluded one, in the engine's order. Engine queue only.
void applyCodecPreferences(rtc::RtpTransceiver& transceiver, const VideoCodec& codec,
                           const std::optional<VideoCodec>& excluded) {
  const auto capabilities = rtc::PeerConnectionFactory::shared().videoSenderCapabilities().codecs;
  std::vector<rtc::RtpCodecCapability> preferences;
  // Engine names are lowered before the comparison but codec.name() is not, so it must already be
  // in lower case.
  auto preferred = std::find_if(capabilities.begin(), capabilities.end(),
                                [&](const auto& c) { return lower(c.name) == codec.name(); });
  // A codec the engine does not offer is left out, and the list then holds only the others; the
  // check at the end logs this case.
  if (preferred != capabilities.end()) preferences.push_back(*preferred);
  for (const auto& capability : capabilities) {
    const std::string name = lower(capability.name);
    // Skips the preferred codec, which is already in front, by name. An engine that lists one name
    // several times therefore keeps only its first entry. For example, with VP8, H264, VP9 from
    // the engine, vp9 preferred and h264 excluded, the list becomes VP9, VP8.
    if (name == codec.name() || (excluded && name == excluded->name())) continue;
    preferences.push_back(capability);
  }
  transceiver.setCodecPreferences(preferences);
  std::string text;
  for (const auto& c : preferences) text += (text.empty() ? "" : ", ") + c.name;
  ZT_LOG_OBJ(LogLevel::debug, logType, "codecPreferences set: " + text);
  // Only logs: the preferences have been handed to the transceiver by now, and publishing goes on
  // with whatever order they have.
  if (preferences.empty() || lower(preferences.front().name) != codec.name()) {
    ZT_LOG_OBJ(LogLevel::error, logType, "Preferred codec is not first of codecPreferences");
  }
}

// Adds the send-only transceiver of a media track; engine queue inside.
awaitable<std::shared_ptr<rtc::RtpTransceiver>> addTransceiver(const std::shared_ptr<Transport>& publisher,
                                                               std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
                                                               rtc::RtpTransceiverInit init) {
  auto pc = publisher->peerConnection();
  // The lambda copies its captures, so the peer connection, the media track and the init stay
  // alive while the job waits on the engine queue.
  auto transceiver = co_await rtc::EngineQueue::shared().run(
      [pc, mediaTrack, init] { return pc->addTransceiverWithTrack(mediaTrack, init); });
  // The engine signals failure with a null transceiver; turning it into an exception here lets
  // callers use the result unchecked.
  if (!transceiver) throw ZentrelError(ZentrelErrorType::webRTC, "Failed to add transceiver");
  co_return transceiver;
}

// What preparePublish hands on: the request goes to the server, the init to the peer connection.
// The options are always filled in when it returns, with defaults if need be, and
// attachTransceiver and publishNow dereference them without a check.
struct PreparedPublish {
  proto::AddTrackRequest request;
  rtc::RtpTransceiverInit init;
  std::optional<PublishOptions> options;
};

// Steps up to the request: options, encodings, and the request's fields.
awaitable<PreparedPublish> preparePublish(const std::shared_ptr<LocalParticipant>& self,
                                          const std::shared_ptr<ParticipantRoom>& room,
                                          const std::shared_ptr<Track>& track, std::optional<PublishOptions> given) {
  // The participant, room and track are taken by reference and used after suspensions, so the
  // caller has to await this at once and keep all three alive, as publishNow does.
  PreparedPublish prepared;
  prepared.init.direction = rtc::RtpTransceiverDirection::sendOnly;
  proto::AddTrackRequest& request = prepared.request;
  request.set_cid(trackImpl(track).mediaTrack->trackId());
  request.set_source(wireSource(track->source()));
  // End-to-end encryption is not built yet: every track goes out in the clear.
  request.set_encryption(proto::Encryption::NONE);

  if (auto video = std::dynamic_pointer_cast<LocalVideoTrack>(track)) {
    // Options of the wrong kind, such as audio options for a video track, are ignored without an
    // error and the room's defaults are used.
    VideoPublishOptions options = given && std::holds_alternative<VideoPublishOptions>(*given)
                                      ? std::get<VideoPublishOptions>(*given)
                                      : room->defaultVideoPublishOptions();
    const auto enabled = ImplAccess::of(*self).internalState.get(&ParticipantInternalState::enabledPublishVideoCodecs);
    // An empty list means there is nothing to check against, so any preferred codec passes. With
    // vp8 and h264 enabled, a preference for av1 throws; with no codecs listed it goes through.
    if (options.preferredCodec && !enabled.empty() &&
        std::find(enabled.begin(), enabled.end(), *options.preferredCodec) == enabled.end()) {
      throw ZentrelError(ZentrelErrorType::codecNotSupported, "Preferred video codec is not enabled on server");
    }
    ZT_LOG_OBJ(LogLevel::debug, logType, "[Publish] Waiting for dimensions to resolve...");
    // Suspends until the capturer knows its dimensions, because the encodings, the layers and the
    // size in the request are all worked out from them.
    const Dimensions dimensions = co_await ImplAccess::of(*video->capturer()).dimensionsCompleter.wait();
    ZT_LOG_OBJ(LogLevel::debug, logType,
               "[publish] computing encode settings with dimensions: " + dimensions.description() + "...");
    const bool isScreenShare = track->source() == TrackSource::screenShareVideo;
    // The last argument is empty for the main codec; publishBackupBody passes the backup codec
    // there.
    prepared.init.sendEncodings = computeVideoEncodings(dimensions, options, isScreenShare, std::nullopt);
    ZT_LOG_OBJ(LogLevel::debug, logType, "[publish] Using encodings: " + describe(prepared.init.sendEncodings));
    // Derived from the encodings just computed, so that what the server is told about the layers
    // agrees with what the sender is set up to send.
    const auto layers = serverLayers(dimensions, prepared.init.sendEncodings);

    request.set_name(options.name.value_or(track->name()));
    request.set_type(proto::VIDEO);
    request.set_width(static_cast<std::uint32_t>(dimensions.width));
    request.set_height(static_cast<std::uint32_t>(dimensions.height));
    std::string layerText;
    for (const auto& layer : layers) {
      *request.add_layers() = layer;
      layerText += (layerText.empty() ? "" : ", ") + layer.ShortDebugString();
    }
    ZT_LOG_OBJ(LogLevel::debug, logType, "[publish] using layers: " + layerText);
    // The first entry stands for the main codec and shares the request's cid. Its codec name stays
    // empty when the caller has no preference.
    auto& main = *request.add_simulcast_codecs();
    main.set_codec(options.preferredCodec ? options.preferredCodec->name() : "");
    main.set_cid(request.cid());
    // The backup entry carries a codec name but no cid, since its sender does not exist until
    // publishBackupBody adds a second transceiver.
    if (options.preferredBackupCodec) request.add_simulcast_codecs()->set_codec(options.preferredBackupCodec->name());
    if (options.streamName) request.set_stream(*options.streamName);
    prepared.options = std::move(options);
  } else {
    // Every track that is not video lands here; publishNow has already turned away anything that
    // is neither video nor audio. Options of the wrong kind fall back to the room's defaults here
    // too.
    AudioPublishOptions options = given && std::holds_alternative<AudioPublishOptions>(*given)
                                      ? std::get<AudioPublishOptions>(*given)
                                      : room->roomOptions().defaultAudioPublishOptions;
    const AudioEncoding encoding = options.encoding.value_or(AudioEncoding::presetMusic);
    ZT_LOG_OBJ(LogLevel::debug, logType, "[publish] maxBitrate: " + std::to_string(encoding.maxBitrate));
    // Audio is sent with a single encoding, so the bit rate is the only thing taken from the
    // options at this point.
    prepared.init.sendEncodings = {makeSenderEncoding(std::nullopt, encoding, std::nullopt, true, std::nullopt)};
    request.set_name(options.name.value_or(track->name()));
    request.set_type(proto::AUDIO);
    // The wire field has the opposite sense of the option: dtx true is sent as disable_dtx false.
    request.set_disable_dtx(!options.dtx);
    // This engine never negotiates redundant audio, whatever the options say.
    request.set_disable_red(true);
    if (options.streamName) request.set_stream(*options.streamName);
    prepared.options = std::move(options);
  }
  ZT_LOG_OBJ(LogLevel::debug, logType, "[publish] requesting add track to server with " + request.ShortDebugString() + "...");
  co_return prepared;
}

// Adds the transceiver and hands its sender to the track; renegotiates.
awaitable<void> attachTransceiver(const std::shared_ptr<ParticipantRoom>& room,
                                  const std::shared_ptr<Transport>& publisher, const std::shared_ptr<Track>& track,
                                  const PreparedPublish& prepared) {
  auto& impl = trackImpl(track);
  auto transceiver = co_await addTransceiver(publisher, impl.mediaTrack, prepared.init);
  // The sender is kept in the track's state, where unpublishLocal looks for the sender to remove
  // from the peer connection.
  impl.setTransportAndSender(publisher, transceiver->sender());
  // Audio tracks skip this block, as degradation and codec preferences apply to video only.
  if (const auto* options = std::get_if<VideoPublishOptions>(&*prepared.options)) {
    const bool isScreenShare = track->source() == TrackSource::screenShareVideo;
    const auto preference = senderDegradation(options->degradationPreference, isScreenShare, options->simulcast);
    auto sender = transceiver->sender();
    std::optional<VideoCodec> preferred = options->preferredCodec;
    std::optional<VideoCodec> backup = options->preferredBackupCodec;
    // Both changes run in one job on the engine queue. The captures are copies, so the job does
    // not depend on this frame's references.
    co_await rtc::EngineQueue::shared().run([sender, transceiver, preference, preferred, backup] {
      if (preference) {
        ZT_LOG_OBJ(LogLevel::debug, logType,
                   "[publish] set degradationPreference to " + std::to_string(static_cast<int>(*preference)));
        // The current parameters are read, changed in one field and written back, which keeps the
        // encodings set through the init.
        auto parameters = sender->parameters();
        parameters.degradationPreference = preference;
        sender->setParameters(parameters);
      }
      // The backup codec is excluded from the main transceiver because it gets a transceiver of
      // its own. Without a preferred codec the engine's own order stands.
      if (preferred) applyCodecPreferences(*transceiver, *preferred, backup);
    });
  }
  // Asked for last, so that the next offer already reflects the new transceiver and its codec
  // preferences.
  room->publisherShouldNegotiate();
}

awaitable<std::shared_ptr<LocalTrackPublication>> publishNow(std::shared_ptr<LocalParticipant> self,
                                                             std::shared_ptr<Track> track,
                                                             std::optional<PublishOptions> given) {
  ZT_LOG_OBJ(LogLevel::info, logType, "[publish] " + describe(track) + " options: " + describe(given) + "...");
  // The checks from here to the start of the try block throw before the track is started, so a
  // refused publish leaves the track as it was.
  const ParticipantPermissions permissions = self->permissions();
  if (!permissions.canPublish) {
    throw ZentrelError(ZentrelErrorType::insufficientPermissions, "Participant does not have permission to publish");
  }
  // An empty set puts no limit on the sources. If it holds only the camera, a microphone track is
  // refused even though canPublish is true.
  if (!permissions.canPublishSources.empty() &&
      !permissions.canPublishSources.contains(static_cast<int>(track->source()))) {
    throw ZentrelError(ZentrelErrorType::insufficientPermissions,
                       "Participant does not have permission to publish tracks from this source");
  }
  auto room = requireRoom(ImplAccess::of(*self));
  auto publisher = room->requirePublisher();
  for (const auto& [sid, publication] : self->trackPublications()) {
    // Compares the track objects themselves, so a second, different track from the same source is
    // not refused here.
    if (publication->track() == track) {
      throw ZentrelError(ZentrelErrorType::invalidState, "This track has already been published.");
    }
  }
  if (!std::dynamic_pointer_cast<LocalVideoTrack>(track) && !std::dynamic_pointer_cast<LocalAudioTrack>(track)) {
    throw ZentrelError(ZentrelErrorType::invalidState, "Unknown LocalTrack type");
  }

  auto& impl = trackImpl(track);
  std::exception_ptr failure;
  std::shared_ptr<LocalTrackPublication> publication;
  try {
    // The track is started before its request is prepared, since preparing a video track waits for
    // the capturer's dimensions.
    co_await impl.start();
    PreparedPublish prepared = co_await preparePublish(self, room, track, std::move(given));
    // If the server has named its enabled codecs, the request and the transceiver are handled side
    // by side to save a round trip. Otherwise the transceiver is added only after the server has
    // answered.
    const bool fastMode =
        !ImplAccess::of(*self).internalState.get(&ParticipantInternalState::enabledPublishVideoCodecs).empty();
    ZT_LOG_OBJ(LogLevel::debug, logType, std::string("[publish] Fast publish mode: ") + (fastMode ? "true" : "false"));
    proto::TrackInfo info;
    if (fastMode) {
      // The request runs as a task of its own while this coroutine goes on to attach the
      // transceiver.
      auto request = spawnTask(room->sendAddTrack(prepared.request));
      std::exception_ptr transceiverError;
      try {
        co_await attachTransceiver(room, publisher, track, prepared);
      } catch (...) {
        transceiverError = std::current_exception();
      }
      // The request is awaited even when the transceiver failed, so this coroutine does not leave
      // with its request still running. If both fail, the request's error is the one thrown,
      // because it comes up first.
      info = co_await request.value();
      if (transceiverError) std::rethrow_exception(transceiverError);
    } else {
      info = co_await room->sendAddTrack(prepared.request);
      co_await attachTransceiver(room, publisher, track, prepared);
    }
    if (track->kind() == TrackKind::video && info.codecs_size() > 0) {
      // The server's first codec is the one recorded, whatever was preferred. A mime type that
      // VideoCodec does not know leaves the track's codec unset by this step.
      if (auto codec = VideoCodec::fromMimeType(info.codecs(0).mime_type())) {
        ZT_LOG_OBJ(LogLevel::debug, logType, "[Publish] First video codec: " + codec->name());
        impl.setVideoCodec(codec);
      }
    }
    publication = LocalTrackPublicationImpl::create(info, self);
    auto& publicationImpl = LocalTrackPublicationImpl::of(*publication);
    publicationImpl.setTrack(track);
    // The participant's state owns the publication, so a strong pointer in the publication's
    // handler would form a cycle and neither would be freed.
    std::weak_ptr<LocalParticipant> weakSelf = self;
    publicationImpl.setUnpublishHandler([weakSelf](const std::shared_ptr<LocalTrackPublication>& ended) {
      auto participant = weakSelf.lock();
      if (!participant) return;
      // Uses the form with a completion, which does not block the thread the handler is called on.
      // Nobody waits for the result, so an error can only be logged.
      participant->unpublish(ended, true, [](std::exception_ptr error) {
        if (error) ZT_LOG_OBJ(LogLevel::error, logType, "Failed to unpublish ended broadcast: " + errorText(error));
      });
    });
    impl.setPublishOptions(*prepared.options);
    impl.markPublished();
  } catch (...) {
    // The exception is kept and dealt with after the handler, because a coroutine cannot await
    // inside a catch block and the cleanup needs to.
    failure = std::current_exception();
  }
  if (failure) {
    ZT_LOG_OBJ(LogLevel::error, logType,
               "[publish] failed " + describe(track) + ", error: " + errorText(failure));
    // Undoes the start, so a failed publish does not leave the track running. An error from
    // stopping is dropped so that the caller gets the one that made the publish fail.
    try {
      co_await impl.stop();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }

  // Recorded only once every step has succeeded, and before the delegates are told, so a delegate
  // that looks through trackPublications finds the new entry under its sid.
  ImplAccess::of(*self).state.mutate(
      [&](Participant::State& s) { s.trackPublications[publication->sid().stringValue()] = publication; });
  ImplAccess::of(*self).notifyBoth(
      [publication](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
        d.localParticipantDidPublishTrack(std::static_pointer_cast<LocalParticipant>(p), publication);
      },
      [publication](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
        d.roomLocalParticipantDidPublishTrack(r, std::static_pointer_cast<LocalParticipant>(p), publication);
      });
  ZT_LOG_OBJ(LogLevel::info, logType, "[publish] success " + publication->sid().stringValue());
  co_return publication;
}

}  // namespace

awaitable<std::shared_ptr<LocalTrackPublication>> publishLocalTrack(std::shared_ptr<LocalParticipant> self,
                                                                    std::shared_ptr<Track> track,
                                                                    std::optional<PublishOptions> options) {
  std::shared_ptr<LocalTrackPublication> result;
  // Goes through the participant's serial runner because publishNow's check for an already
  // published track and its final insertion are separated by suspensions: two overlapping calls
  // with one track could both pass the check. The captures by reference are valid because this
  // frame waits for the run to end.
  co_await ImplAccess::of(*self).publishSerialRunner.run([&]() -> awaitable<void> {
    result = co_await publishNow(self, track, std::move(options));
  });
  co_return result;
}

awaitable<void> unpublishLocal(std::shared_ptr<LocalParticipant> self, std::shared_ptr<LocalTrackPublication> publication,
                               bool notify) {
  auto room = requireRoom(ImplAccess::of(*self));
  const std::string sid = publication->sid().stringValue();
  // Taken out before the first suspension, so the publication is no longer listed while the slower
  // steps run, nor if one of them fails. Erasing a sid that is already gone does nothing.
  ImplAccess::of(*self).state.mutate([&](Participant::State& s) { s.trackPublications.erase(sid); });
  auto track = publication->track();
  if (track && (std::dynamic_pointer_cast<LocalVideoTrack>(track) || std::dynamic_pointer_cast<LocalAudioTrack>(track))) {
    auto& impl = trackImpl(track);
    auto publisher = room->publisher();
    // The main sender and the backup senders are read in one go, so they belong to the same
    // moment.
    auto [sender, backups] = impl.state.read(
        [](const TrackInternalState& s) { return std::make_pair(s.rtpSender, s.rtpSenderForCodec); });
    // Without a publisher transport or a sender there is nothing to take off the peer connection,
    // but the track is still stopped and marked below.
    if (publisher && sender) {
      auto pc = publisher->peerConnection();
      const bool removed = co_await rtc::EngineQueue::shared().run([pc, sender, backups] {
        bool all = true;
        // The call stands to the left of the && so that it runs even after an earlier failure; the
        // other way round, the first false would skip the remaining backups. With backups giving
        // true, false, true, all ends false, the main sender is still removed, and the whole
        // result is false.
        for (const auto& [codec, backup] : backups) all = pc->removeTrack(backup) && all;
        return pc->removeTrack(sender) && all;
      });
      if (!removed) throw ZentrelError(ZentrelErrorType::webRTC, "Failed to remove track");
      room->publisherShouldNegotiate();
    }
    // With the option off, the track keeps running after it has been unpublished, and its owner
    // has to stop it.
    if (room->roomOptions().stopLocalTrackOnUnpublish) co_await impl.stop();
    impl.markUnpublished();
  }
  if (notify) {
    // Waits for mute changes under way, so that they are settled by the time the delegates hear
    // that the track is unpublished. With notify false, neither the wait nor the calls happen.
    co_await LocalTrackPublicationImpl::of(*publication).settleMuteChanges();
    ImplAccess::of(*self).notifyBoth(
        [publication](ParticipantDelegate& d, const std::shared_ptr<Participant>& p) {
          d.localParticipantDidUnpublishTrack(std::static_pointer_cast<LocalParticipant>(p), publication);
        },
        [publication](RoomDelegate& d, Room& r, const std::shared_ptr<Participant>& p) {
          d.roomLocalParticipantDidUnpublishTrack(r, std::static_pointer_cast<LocalParticipant>(p), publication);
        });
  }
}

namespace {

// Collects the publications of one kind, or of both kinds when none is given. The result is a list
// of its own that shares ownership, so a caller can unpublish while looping over it.
std::vector<std::shared_ptr<LocalTrackPublication>> localPublications(const Participant& participant,
                                                                      std::optional<TrackKind> kind) {
  std::vector<std::shared_ptr<LocalTrackPublication>> result;
  for (const auto& [sid, publication] : participant.trackPublications()) {
    auto local = std::dynamic_pointer_cast<LocalTrackPublication>(publication);
    if (local && (!kind || local->kind() == *kind)) result.push_back(local);
  }
  return result;
}

// Turns a source on or off, reusing a publication if there is one. Turning on unmutes it or
// publishes a new track; turning off mutes a camera or microphone and unpublishes any other
// source. A null result is not an error: it means that no publication is there afterwards, or not
// yet.
awaitable<std::shared_ptr<LocalTrackPublication>> setSourceBody(
    std::shared_ptr<LocalParticipant> self, TrackSource source, bool enabled,
    std::optional<LocalParticipant::CaptureOptions> captureOptions, std::optional<PublishOptions> publishOptions) {
  auto room = requireRoom(ImplAccess::of(*self));
  std::shared_ptr<LocalTrackPublication> existing;
  for (const auto& publication : localPublications(*self, std::nullopt)) {
    // If several publications share the source, the last one in the map's order is used.
    if (publication->source() == source) existing = publication;
  }
  if (existing) {
    if (enabled) {
      // The existing track is kept as it is, so capture and publish options passed with this call
      // have no effect.
      co_await LocalTrackPublicationImpl::of(*existing).unmute();
      co_return existing;
    }
    // Camera and microphone stay published while muted, so turning them on again needs no new
    // track and no new request to add one.
    if (source == TrackSource::camera || source == TrackSource::microphone) {
      co_await LocalTrackPublicationImpl::of(*existing).mute();
      co_return existing;
    }
    co_await unpublishLocal(self, existing, true);
    co_return nullptr;
  }
  if (!enabled) co_return nullptr;

  const RoomOptions roomOptions = room->roomOptions();
  const bool statistics = roomOptions.reportRemoteTrackStatistics;
  std::shared_ptr<Track> track;
  if (source == TrackSource::camera) {
    // As with publish options, capture options of another kind are passed over in favour of the
    // room's defaults.
    auto options = captureOptions && std::holds_alternative<CameraCaptureOptions>(*captureOptions)
                       ? std::get<CameraCaptureOptions>(*captureOptions)
                       : roomOptions.defaultCameraCaptureOptions;
    track = LocalVideoTrack::createCameraTrack(std::string(Track::cameraName), options, statistics);
  } else if (source == TrackSource::microphone) {
    auto options = captureOptions && std::holds_alternative<AudioCaptureOptions>(*captureOptions)
                       ? std::get<AudioCaptureOptions>(*captureOptions)
                       : roomOptions.defaultAudioCaptureOptions;
    track = co_await LocalAudioTrack::Impl::create(std::string(Track::microphoneName), options, statistics);
  } else if (source == TrackSource::screenShareVideo) {
    if (roomOptions.defaultScreenShareCaptureOptions.useBroadcastExtension) {
      // Until the extension runs there is nothing to publish: it is
      // started, and its start publishes the screen (followBroadcast).
      if (captureOptions) {
        ZT_LOG_OBJ(LogLevel::warning, logType,
                   "Ignoring screen capture options passed to local participant's "
                   "`set(source:enabled:captureOptions:publishOptions:)`; using room defaults instead.");
        ZT_LOG_OBJ(LogLevel::warning, logType,
                   "When using a broadcast extension, screen capture options must be set as room defaults.");
      }
      // The caller gets null although it asked to enable the source. Once the broadcast runs,
      // followBroadcast calls this coroutine again, and that call skips this branch and publishes.
      if (!BroadcastManager::shared().isBroadcasting()) {
        BroadcastManager::shared().requestActivation();
        co_return nullptr;
      }
      track = LocalVideoTrack::createBroadcastScreenCapturerTrack(std::string(Track::screenShareVideoName),
                                                                  TrackSource::screenShareVideo,
                                                                  roomOptions.defaultScreenShareCaptureOptions, false);
      co_return co_await publishLocalTrack(self, std::move(track), std::move(publishOptions));
    }
    auto options = captureOptions && std::holds_alternative<ScreenShareCaptureOptions>(*captureOptions)
                       ? std::get<ScreenShareCaptureOptions>(*captureOptions)
                       : roomOptions.defaultScreenShareCaptureOptions;
    track = LocalVideoTrack::createInAppScreenShareTrack(std::string(Track::screenShareVideoName), options, statistics);
  } else {
    // Screen share audio and unknown sources end here, but only when they are being enabled and
    // have no publication yet; the other cases have returned above.
    throw ZentrelError(ZentrelErrorType::invalidParameter, "No track can be made for this source");
  }
  co_return co_await publishLocalTrack(self, std::move(track), std::move(publishOptions));
}

awaitable<void> setPermissionsBody(std::shared_ptr<LocalParticipant> self, bool allParticipantsAllowed,
                                   std::vector<ParticipantTrackPermission> trackPermissions) {
  auto room = requireRoom(ImplAccess::of(*self));
  // Stored before the connection check, so the getters report the new values even when nothing is
  // sent.
  ImplAccess::of(*self).internalState.mutate([&](ParticipantInternalState& s) {
    s.allParticipantsAllowed = allParticipantsAllowed;
    // Copied, not moved, because the list is still needed for the message to the server.
    s.trackPermissions = trackPermissions;
  });
  // Not being connected is no error: the call succeeds with only the local values changed.
  if (room->connectionState() != ConnectionState::connected) co_return;
  co_await room->sendSubscriptionPermission(allParticipantsAllowed, std::move(trackPermissions));
}

awaitable<void> publishBackupBody(std::shared_ptr<LocalParticipant> self, VideoCodec codec,
                                  std::shared_ptr<LocalTrackPublication> publication) {
  ZT_LOG_OBJ(LogLevel::debug, logType, "[Publish/Backup] Additional video codec: " + codec.name() + "...");
  auto track = std::dynamic_pointer_cast<LocalVideoTrack>(publication->track());
  // Also thrown for an audio publication, as the cast to a video track gives null for it too.
  if (!track) throw ZentrelError(ZentrelErrorType::invalidState, "Track is nil");
  if (!codec.isBackup()) {
    throw ZentrelError(ZentrelErrorType::invalidState, "Attempted to publish a non-backup video codec as backup");
  }
  auto room = requireRoom(ImplAccess::of(*self));
  auto publisher = room->requirePublisher();
  auto& impl = trackImpl(track);
  // Starts from the options the track was last published with, so the backup encodings follow the
  // same choices as the main ones. The room's defaults serve when there are none for video.
  const auto last = impl.state.get(&TrackInternalState::lastPublishOptions);
  const VideoPublishOptions options = last && std::holds_alternative<VideoPublishOptions>(*last)
                                          ? std::get<VideoPublishOptions>(*last)
                                          : room->defaultVideoPublishOptions();
  const Dimensions dimensions = co_await ImplAccess::of(*track->capturer()).dimensionsCompleter.wait();
  rtc::RtpTransceiverInit init;
  init.direction = rtc::RtpTransceiverDirection::sendOnly;
  init.sendEncodings = computeVideoEncodings(dimensions, options, false, codec);
  ZT_LOG_OBJ(LogLevel::debug, logType, "[Publish/Backup] Using encodings: " + describe(init.sendEncodings));
  const auto layers = serverLayers(dimensions, init.sendEncodings);
  // Here the transceiver comes before the request, the reverse of the slower path in publishNow,
  // because the request needs the id of the sender this creates.
  auto transceiver = co_await addTransceiver(publisher, impl.mediaTrack, init);
  ZT_LOG_OBJ(LogLevel::debug, logType, "[Publish] Added transceiver...");
  // Nothing is excluded: the backup codec goes first and the engine's other video codecs follow.
  co_await rtc::EngineQueue::shared().run([transceiver, codec] { applyCodecPreferences(*transceiver, codec, std::nullopt); });

  proto::AddTrackRequest request;
  // The sender's id is used and not the media track's, because the main transceiver already sends
  // the same media track, and its id would not tell the two apart.
  request.set_cid(transceiver->sender()->senderId());
  request.set_name(publication->name());
  request.set_type(proto::VIDEO);
  request.set_source(wireSource(publication->source()));
  request.set_encryption(proto::Encryption::NONE);
  // Names the existing publication, so the request adds a codec to that track and does not ask for
  // a new one.
  request.set_sid(publication->sid().stringValue());
  auto& entry = *request.add_simulcast_codecs();
  entry.set_codec(codec.name());
  entry.set_cid(transceiver->sender()->senderId());
  for (const auto& layer : layers) *request.add_layers() = layer;
  const proto::TrackInfo info = co_await room->sendAddTrack(std::move(request));
  ZT_LOG_OBJ(LogLevel::debug, logType, "[Publish] server responded trackInfo: " + info.ShortDebugString());
  // Kept by codec once the server has accepted the request; unpublishLocal goes through these
  // senders to remove them along with the main one.
  impl.setSenderForCodec(codec, transceiver->sender());
  room->publisherShouldNegotiate();
}

}  // namespace

// Unpublishes one after another from a list taken at the start, as each step erases from the
// participant's own map. A failure is logged and the loop goes on, so one bad track does not keep
// the others published.
awaitable<void> unpublishAllLocal(std::shared_ptr<LocalParticipant> self, bool notify) {
  for (const auto& publication : localPublications(*self, std::nullopt)) {
    try {
      co_await unpublishLocal(self, publication, notify);
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, logType,
                 "Failed to unpublish track " + publication->sid().stringValue() + " with error " + e.what());
    }
  }
}

std::shared_ptr<Subscription> followBroadcast(std::weak_ptr<LocalParticipant> participant) {
  // In a task of its own: the flag is delivered on the notification
  // center's thread, and publishing waits for the server.
  auto enableScreenShare = [](std::weak_ptr<LocalParticipant> weak) -> awaitable<void> {
    // The participant is held strongly only for the length of this task. If it is gone by the time
    // the task runs, there is nothing to publish for.
    auto self = weak.lock();
    if (!self) co_return;
    // An application can have broadcasts run without a published track; the flag is read anew at
    // each start of a broadcast.
    if (!BroadcastManager::shared().shouldPublishTrack()) {
      ZT_LOG_OBJ(LogLevel::debug, logType, "Will not publish screen share track");
      co_return;
    }
    try {
      // No options are passed, so the room's defaults apply. If a screen share is already
      // published, this only unmutes it.
      auto publication = co_await setSourceBody(self, TrackSource::screenShareVideo, true, std::nullopt, std::nullopt);
      (void)publication;
    } catch (...) {
      ZT_LOG_OBJ(LogLevel::error, logType, "Failed to enable screen share: " + errorText(std::current_exception()));
    }
  };
  // Holds a weak pointer, so following the broadcast does not keep the participant alive.
  auto onChange = [participant, enableScreenShare](const bool& isBroadcasting) {
    if (isBroadcasting) {
      ZT_LOG_OBJ(LogLevel::debug, logType, "Broadcast started");
      spawnTask(enableScreenShare(participant));
    } else {
      // The track ends by itself when the extension closes its connection.
      ZT_LOG_OBJ(LogLevel::debug, logType, "Broadcast stopped");
    }
  };
  return BroadcastManager::shared().isBroadcastingPublisher().subscribe(std::move(onChange));
}

// -- the public forms ------------------------------------------------------------

namespace {

// The one kind of options, as the general form takes it.
template <class Variant, class T>
std::optional<Variant> widen(std::optional<T> options) {
  // Keeps absent options absent and does not wrap a default value, because the coroutines fall
  // back to the room's defaults only when nothing is given.
  if (!options) return std::nullopt;
  return Variant(std::move(*options));
}

// Runs a coroutine in the background and calls the completion once, with its result or with its
// error. A null result together with a null error is possible, for instance when setSourceBody
// turns a source off. The completion may be empty.
template <class T>
void spawnReporting(awaitable<std::shared_ptr<T>> body,
                    std::function<void(std::shared_ptr<T>, std::exception_ptr)> completion) {
  auto run = [](awaitable<std::shared_ptr<T>> inner,
                std::function<void(std::shared_ptr<T>, std::exception_ptr)> done) -> awaitable<void> {
    std::shared_ptr<T> result;
    std::exception_ptr error;
    try {
      result = co_await std::move(inner);
    } catch (...) {
      error = normalizeCancellation(std::current_exception());
    }
    // Outside the try block, so an exception from the completion is not mistaken for a failure of
    // the work and reported to it again.
    if (done) done(std::move(result), error);
  };
  spawnTask(run(std::move(body), std::move(completion)));
}

}  // namespace

std::shared_ptr<LocalTrackPublication> LocalParticipant::publishVideoTrack(const std::shared_ptr<LocalVideoTrack>& track,
                                                                          std::optional<VideoPublishOptions> options) {
  // Blocks through the whole publish, including the wait for the capturer's dimensions and the
  // server's answer, and throws whatever made it fail.
  return blockOn(publishLocalTrack(selfOf(*this), track, widen<PublishOptions>(std::move(options))));
}

std::shared_ptr<LocalTrackPublication> LocalParticipant::publishAudioTrack(const std::shared_ptr<LocalAudioTrack>& track,
                                                                          std::optional<AudioPublishOptions> options) {
  return blockOn(publishLocalTrack(selfOf(*this), track, widen<PublishOptions>(std::move(options))));
}

void LocalParticipant::publishVideoTrack(const std::shared_ptr<LocalVideoTrack>& track,
                                         std::optional<VideoPublishOptions> options, PublicationCompletion completion) {
  // Returns at once; a refused or failed publish arrives through the completion's exception
  // pointer.
  spawnReporting(publishLocalTrack(selfOf(*this), track, widen<PublishOptions>(std::move(options))),
                 std::move(completion));
}

void LocalParticipant::publishAudioTrack(const std::shared_ptr<LocalAudioTrack>& track,
                                         std::optional<AudioPublishOptions> options, PublicationCompletion completion) {
  spawnReporting(publishLocalTrack(selfOf(*this), track, widen<PublishOptions>(std::move(options))),
                 std::move(completion));
}

void LocalParticipant::unpublish(const std::shared_ptr<LocalTrackPublication>& publication, bool notify) {
  blockOn(unpublishLocal(selfOf(*this), publication, notify));
}

void LocalParticipant::unpublish(const std::shared_ptr<LocalTrackPublication>& publication, bool notify,
                                 std::function<void(std::exception_ptr)> completion) {
  auto self = selfOf(*this);
  // The participant is handed over as well as the coroutine, whose frame holds its own pointer to
  // it.
  spawnWithCompletion(self, unpublishLocal(self, publication, notify), std::move(completion));
}

// Does not throw for a single track that fails with a standard exception, since unpublishAllLocal
// logs that and carries on.
void LocalParticipant::unpublishAll(bool notify) { blockOn(unpublishAllLocal(selfOf(*this), notify)); }

std::shared_ptr<LocalTrackPublication> LocalParticipant::setCamera(bool enabled,
                                                                  std::optional<CameraCaptureOptions> captureOptions,
                                                                  std::optional<VideoPublishOptions> publishOptions) {
  // With enabled false, a published camera is muted and its publication returned; without one the
  // result is null.
  return setSource(TrackSource::camera, enabled, widen<CaptureOptions>(std::move(captureOptions)),
                   widen<PublishOptions>(std::move(publishOptions)));
}

std::shared_ptr<LocalTrackPublication> LocalParticipant::setMicrophone(bool enabled,
                                                                      std::optional<AudioCaptureOptions> captureOptions,
                                                                      std::optional<AudioPublishOptions> publishOptions) {
  return setSource(TrackSource::microphone, enabled, widen<CaptureOptions>(std::move(captureOptions)),
                   widen<PublishOptions>(std::move(publishOptions)));
}

std::shared_ptr<LocalTrackPublication> LocalParticipant::setScreenShare(bool enabled) {
  // With enabled false, the screen share is unpublished, not muted, and the result is null. It is
  // also null when a broadcast has been requested but is not running yet.
  return setSource(TrackSource::screenShareVideo, enabled, std::nullopt, std::nullopt);
}

std::shared_ptr<LocalTrackPublication> LocalParticipant::setSource(TrackSource source, bool enabled,
                                                                  std::optional<CaptureOptions> captureOptions,
                                                                  std::optional<PublishOptions> publishOptions) {
  return blockOn(setSourceBody(selfOf(*this), source, enabled, std::move(captureOptions), std::move(publishOptions)));
}

void LocalParticipant::setSource(TrackSource source, bool enabled, std::optional<CaptureOptions> captureOptions,
                                 std::optional<PublishOptions> publishOptions, PublicationCompletion completion) {
  spawnReporting(setSourceBody(selfOf(*this), source, enabled, std::move(captureOptions), std::move(publishOptions)),
                 std::move(completion));
}

void LocalParticipant::setTrackSubscriptionPermissions(bool allParticipantsAllowed,
                                                       std::vector<ParticipantTrackPermission> trackPermissions) {
  blockOn(setPermissionsBody(selfOf(*this), allParticipantsAllowed, std::move(trackPermissions)));
}

bool LocalParticipant::allParticipantsAllowed() const {
  // Gives the value last set on this side, which may not have been sent if the room was not
  // connected then.
  return impl().internalState.get(&ParticipantInternalState::allParticipantsAllowed);
}

std::vector<ParticipantTrackPermission> LocalParticipant::trackPermissions() const {
  return impl().internalState.get(&ParticipantInternalState::trackPermissions);
}

void LocalParticipant::publishAdditionalVideoCodec(const std::string& codec,
                                                   const std::shared_ptr<LocalTrackPublication>& publication) {
  auto known = VideoCodec::fromName(codec);
  // A name that VideoCodec does not know is ignored without an error, whereas a known codec that
  // is not a backup codec makes publishBackupBody throw.
  if (!known) return;
  blockOn(publishBackupBody(selfOf(*this), *known, publication));
}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::localAudioTracks() const {
  // A copy made at the time of the call, so later publishes and unpublishes do not show up in it.
  return localPublications(*this, TrackKind::audio);
}

std::vector<std::shared_ptr<LocalTrackPublication>> LocalParticipant::localVideoTracks() const {
  return localPublications(*this, TrackKind::video);
}

}  // namespace zentrel

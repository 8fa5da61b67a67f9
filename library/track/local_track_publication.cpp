/*
 * Connects a published local track to the server and to its capturer. setTrack swaps the track,
 * moves the capturer delegate over to the new one and announces the audio features. A change of
 * capture size goes through the debounce to recomputeSenderParameters, which rewrites the sender's
 * encodings on the engine queue and then sends the layers from a task of its own. Muting goes
 * through the track, which sends the notification itself; suspend and resume add only the
 * suspended_ flag around it. The public mute and unmute calls either block or hand the outcome to
 * a completion.
 */
#include <zentrel/local_track_publication.h>

#include <zentrel/audio_custom_processing_delegate.h>
#include <zentrel/audio_manager.h>
#include <zentrel/errors.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_video_track.h>
#include <zentrel/logging.h>
#include <zentrel/video_capturer.h>

#include <algorithm>

#include "engine/engine_queue.h"
#include "participant/participant_impl.h"
#include "support/block_on.h"
#include "support/impl_access.h"
#include "support/task.h"
#include "track/local_audio_track_impl.h"
#include "track/local_track_publication_impl.h"
#include "track/local_video_track_impl.h"
#include "video/video_encodings.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

constexpr const char* logType = "LocalTrackPublication";
constexpr std::string_view enhancedNoiseCancellationName = "zentrel_krisp_noise_cancellation";

template <class T>
std::string optionalText(const std::optional<T>& value) {
  if (!value) return "nil";
  if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return std::to_string(*value);
  }
}

std::string describe(const rtc::RtpEncodingParameters& e) {
  return "RtpEncodingParameters(rid: " + optionalText(e.rid) + ", active: " + (e.isActive ? "true" : "false") +
         ", scaleResolutionDownBy: " + optionalText(e.scaleResolutionDownBy) +
         ", maxBitrateBps: " + optionalText(e.maxBitrateBps) + ", maxFramerate: " + optionalText(e.maxFramerate) + ")";
}

std::string describe(const std::vector<rtc::RtpEncodingParameters>& encodings) {
  std::string text = "[";
  for (const auto& e : encodings) {
    if (text.size() > 1) text += ", ";
    text += describe(e);
  }
  return text + "]";
}

std::string describe(const std::vector<proto::AudioTrackFeature>& features) {
  std::string text = "[";
  for (auto f : features) {
    if (text.size() > 1) text += ", ";
    text += proto::AudioTrackFeature_Name(f);
  }
  return text + "]";
}

Track::Impl& trackImpl(const std::shared_ptr<Track>& track) { return ImplAccess::of(static_cast<Track&>(*track)); }

}  // namespace

LocalTrackPublicationImpl::LocalTrackPublicationImpl(const proto::TrackInfo& info,
                                                     std::weak_ptr<Participant> participant)
    : TrackPublication::Impl(info, std::move(participant), true) {}

// Cancels the feature subscription, if there is one, and a recompute still waiting in the
// debounce; both callbacks hold the publication weakly, so neither delays this destructor.
LocalTrackPublicationImpl::~LocalTrackPublicationImpl() {
  if (cancellable_) cancellable_->cancel();
  debounce_.cancel();
}

std::shared_ptr<LocalTrackPublication> LocalTrackPublicationImpl::create(const proto::TrackInfo& info,
                                                                         std::weak_ptr<Participant> participant) {
  auto impl = std::make_shared<LocalTrackPublicationImpl>(info, std::move(participant));
  auto publication = std::make_shared<LocalTrackPublication>(impl);
  impl->attach(publication);
  if (impl->state.get(&State::kind) == TrackKind::audio) {
    // The features name the capture post-processing in use, so a new one
    // is announced.
    std::weak_ptr<LocalTrackPublicationImpl> weak = impl;
    // The callback holds a weak pointer because the publication itself holds the subscription; a
    // strong one would let the two keep each other alive.
    impl->cancellable_ = AudioManager::shared().capturePostProcessingDelegateSubject().subscribe(
        [weak](const std::weak_ptr<AudioCustomProcessingDelegate>&) {
          if (auto self = weak.lock()) self->sendAudioTrackFeatures();
        });
  }
  return publication;
}

std::shared_ptr<Track> LocalTrackPublicationImpl::setTrack(std::shared_ptr<Track> track) {
  auto old = TrackPublication::Impl::setTrack(track);
  // Setting the same track again must not touch its capturer's delegates or announce anything.
  if (old == track) return old;
  std::shared_ptr<VideoCapturerDelegate> self(shared_from_this(), static_cast<VideoCapturerDelegate*>(this));
  if (auto oldVideo = std::dynamic_pointer_cast<LocalVideoTrack>(old)) oldVideo->capturer()->removeDelegate(self);
  if (auto newVideo = std::dynamic_pointer_cast<LocalVideoTrack>(track)) newVideo->capturer()->addDelegate(self);
  sendAudioTrackFeatures();
  return old;
}

awaitable<void> LocalTrackPublicationImpl::mute() {
  auto track = state.get(&State::track);
  if (!track || !trackImpl(track).isLocal) {
    throw ZentrelError(ZentrelErrorType::invalidState, "track is nil or not a LocalTrack");
  }
  co_await trackImpl(track).mute();
}

// For video the track restarts before its muted flag clears, so if the start throws the track
// still counts as muted; resume relies on that to try again.
awaitable<void> LocalTrackPublicationImpl::unmute() {
  auto track = state.get(&State::track);
  if (!track || !trackImpl(track).isLocal) {
    throw ZentrelError(ZentrelErrorType::invalidState, "track is nil or not a LocalTrack");
  }
  co_await trackImpl(track).unmute();
}

awaitable<void> LocalTrackPublicationImpl::recomputeSenderParameters() {
  auto track = std::dynamic_pointer_cast<LocalVideoTrack>(state.get(&State::track));
  if (!track) co_return;
  auto& impl = static_cast<LocalVideoTrack::Impl&>(trackImpl(track));
  // The three fields come from one read, so the sender, its options and the source belong to the
  // same moment.
  auto [sender, lastOptions, source] = impl.state.read([](const TrackInternalState& s) {
    return std::make_tuple(s.rtpSender, s.lastPublishOptions, s.source);
  });
  if (!sender) co_return;
  const auto dimensions = impl.capturer->dimensions();
  if (!dimensions) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "Cannot re-compute sender parameters without dimensions");
    co_return;
  }
  ZT_LOG_OBJ(LogLevel::debug, logType, "Re-computing sender parameters, dimensions: " + dimensions->description());
  if (!participant()) co_return;
  auto room = ImplAccess::of(*participant()).room();
  if (!room) co_return;

  // Falls back to the room defaults when no options were stored or when the stored ones are not
  // video options.
  const VideoPublishOptions options = lastOptions && std::holds_alternative<VideoPublishOptions>(*lastOptions)
                                          ? std::get<VideoPublishOptions>(*lastOptions)
                                          : room->defaultVideoPublishOptions();
  const auto encodings =
      computeVideoEncodings(*dimensions, options, source == TrackSource::screenShareVideo, std::nullopt);
  ZT_LOG_OBJ(LogLevel::debug, logType, "Computed encodings: " + describe(encodings));

  // Changes a copy of the sender's current parameters rather than building new ones, so whatever
  // is not assigned here, such as degradationPreference, goes back as it was read. The captures
  // are copies, so the work on the engine queue depends on no publication state.
  auto apply = [sender, encodings]() {
    rtc::RtpParameters parameters = sender->parameters();
    for (auto& current : parameters.encodings) {
      // Encodings pair up by rid, not by position. An encoding without a rid matches a computed
      // one that has none either.
      auto match = std::find_if(encodings.begin(), encodings.end(),
                                [&](const rtc::RtpEncodingParameters& e) { return e.rid == current.rid; });
      if (match != encodings.end()) {
        current.isActive = match->isActive;
        current.scaleResolutionDownBy = match->scaleResolutionDownBy;
        current.maxBitrateBps = match->maxBitrateBps;
        current.maxFramerate = match->maxFramerate;
      } else {
        // The encoding stays in the list but is switched off with its limits cleared: if the
        // sender has rids a and b and only a was computed, a takes the new values and b becomes
        // inactive.
        current.isActive = false;
        current.scaleResolutionDownBy.reset();
        current.maxBitrateBps.reset();
        current.maxFramerate.reset();
      }
    }
    sender->setParameters(parameters);
    return parameters;
  };
  const rtc::RtpParameters applied = co_await rtc::EngineQueue::shared().run(apply);
  ZT_LOG_OBJ(LogLevel::debug, logType,
             "Using encodings: " + describe(applied.encodings) + ", degradationPreference: " +
                 (applied.degradationPreference ? std::to_string(static_cast<int>(*applied.degradationPreference))
                                                : std::string("nil")));

  auto layers = serverLayers(*dimensions, encodings);
  std::string layerText;
  for (const auto& layer : layers) {
    if (!layerText.empty()) layerText += ", ";
    layerText += layer.ShortDebugString();
  }
  ZT_LOG_OBJ(LogLevel::debug, logType, "Using encodings layers: " + layerText);

  // A coroutine lambda's captures live in the lambda object, which is gone once this function
  // returns; parameters are moved into the coroutine frame and last as long as the task.
  auto send = [](std::shared_ptr<ParticipantRoom> room, std::string sid,
                 std::vector<proto::VideoLayer> layers) -> awaitable<void> {
    try {
      co_await room->sendUpdateVideoLayers(std::move(sid), std::move(layers));
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, logType, std::string("Failed to send video layers: ") + e.what());
    }
  };
  // The task is not awaited, so a slow or failed server update neither holds up nor fails the
  // recompute; a failure ends in the log.
  spawnTaskOn(queue.executor, send(std::move(room), state.get(&State::sid).stringValue(), std::move(layers)));
}

void LocalTrackPublicationImpl::sendAudioTrackFeatures() {
  auto track = std::dynamic_pointer_cast<LocalAudioTrack>(state.get(&State::track));
  if (!track) return;
  std::vector<proto::AudioTrackFeature> features;
  const AudioCaptureOptions capture = track->captureOptions();
  if (capture.echoCancellation) features.push_back(proto::TF_ECHO_CANCELLATION);
  if (capture.noiseSuppression) features.push_back(proto::TF_NOISE_SUPPRESSION);
  if (capture.autoGainControl) features.push_back(proto::TF_AUTO_GAIN_CONTROL);
  if (auto publish = track->publishOptions(); publish && !publish->dtx) features.push_back(proto::TF_NO_DTX);
  if (auto processing = AudioManager::shared().capturePostProcessingDelegate()) {
    if (processing->audioProcessingName() == enhancedNoiseCancellationName) {
      features.push_back(proto::TF_ENHANCED_NOISE_CANCELLATION);
    }
  }
  std::sort(features.begin(), features.end());
  // Comparing and storing in one mutation means two callers that computed the same new set cannot
  // both send it.
  const bool changed = state.mutate([&](State& s) {
    if (s.audioTrackFeatures == features) return false;
    s.audioTrackFeatures = features;
    return true;
  });
  if (!changed) return;
  ZT_LOG_OBJ(LogLevel::debug, logType, "Sending audio track features: " + describe(features));
  // Takes a weak pointer, so a queued announcement does not keep the publication alive and is
  // dropped if it is gone. The sid is read when the task runs, and requireRoom sits inside the try
  // so that its exception is logged as well.
  auto send = [](std::weak_ptr<TrackPublication::Impl> weak,
                 std::vector<proto::AudioTrackFeature> features) -> awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    try {
      auto room = self->requireRoom();
      co_await room->sendUpdateLocalAudioTrack(self->state.get(&State::sid).stringValue(), std::move(features));
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, logType, std::string("Failed to send audio track features: ") + e.what());
    }
  };
  spawnTaskOn(queue.executor, send(weak_from_this(), std::move(features)));
}

awaitable<void> LocalTrackPublicationImpl::suspend() {
  auto track = std::dynamic_pointer_cast<LocalVideoTrack>(state.get(&State::track));
  // A track that is already muted is not marked as suspended, so resume will not unmute what had
  // been muted before the application left the foreground.
  if (!track || track->isMuted()) co_return;
  if (static_cast<LocalVideoTrack::Impl&>(trackImpl(track)).isBroadcast) co_return;
  // Marked before the mute completes: the application may come back to the
  // foreground as soon as it sees the track muted, and what it resumes then
  // must be this suspension.
  suspended_ = true;
  try {
    co_await mute();
  } catch (...) {
    // Nothing was suspended, so a later resume must not unmute the track.
    suspended_ = false;
    throw;
  }
}

awaitable<void> LocalTrackPublicationImpl::resume() {
  // The exchange clears the flag in one step, so of two concurrent calls only one unmutes, and a
  // track that was not suspended stays as it is.
  if (!suspended_.exchange(false)) co_return;
  try {
    co_await unmute();
  } catch (...) {
    suspended_ = true;  // still suspended: the next resume tries again
    throw;
  }
}

void LocalTrackPublicationImpl::setUnpublishHandler(UnpublishHandler handler) {
  // The swap leaves the old handler in the parameter, so it and what it captured are destroyed
  // after the mutation.
  unpublishHandler_.mutate([&](UnpublishHandler& held) { std::swap(held, handler); });
}

void LocalTrackPublicationImpl::capturerDidUpdateDimensions(const std::shared_ptr<VideoCapturer>&,
                                                            std::optional<Dimensions>) {
  std::weak_ptr<TrackPublication::Impl> weak = weak_from_this();
  // The reported size is not used: recomputeSenderParameters asks the capturer for its current one
  // when the task runs, so a late run still works with the latest size.
  debounce_.schedule([weak]() -> awaitable<void> {
    auto self = std::static_pointer_cast<LocalTrackPublicationImpl>(weak.lock());
    if (!self) co_return;
    try {
      co_await self->recomputeSenderParameters();
    } catch (const std::exception& e) {
      ZT_LOG_OBJ(LogLevel::error, logType, std::string("Failed to re-compute sender parameters: ") + e.what());
    }
  });
}

void LocalTrackPublicationImpl::capturerDidUpdateState(const std::shared_ptr<VideoCapturer>& capturer,
                                                       VideoCapturer::CapturerState captureState) {
  if (captureState != VideoCapturer::CapturerState::stopped) return;
  auto track = std::dynamic_pointer_cast<LocalVideoTrack>(state.get(&State::track));
  // A stop reported by the capturer of a track that has since been replaced must not unpublish the
  // new one.
  if (!track || track->capturer() != capturer) return;
  if (!static_cast<LocalVideoTrack::Impl&>(trackImpl(track)).isBroadcast) return;
  auto handler = unpublishHandler_.copy();
  auto publication = std::static_pointer_cast<LocalTrackPublication>(owner());
  if (handler && publication) handler(publication);
}

// -- LocalTrackPublication -------------------------------------------------------

LocalTrackPublication::LocalTrackPublication(std::shared_ptr<Impl> impl) : TrackPublication(std::move(impl)) {}

LocalTrackPublicationImpl& LocalTrackPublicationImpl::of(const LocalTrackPublication& publication) {
  return static_cast<LocalTrackPublicationImpl&>(ImplAccess::of(static_cast<const TrackPublication&>(publication)));
}

void LocalTrackPublication::mute() { blockOn(LocalTrackPublicationImpl::of(*this).mute()); }
void LocalTrackPublication::unmute() { blockOn(LocalTrackPublicationImpl::of(*this).unmute()); }
// The coroutine has not started when it is passed on and holds only a raw this, so the shared
// pointer keeps the object alive until it has finished.
void LocalTrackPublication::mute(std::function<void(std::exception_ptr)> completion) {
  auto& impl = LocalTrackPublicationImpl::of(*this);
  spawnWithCompletion(impl.shared_from_this(), impl.mute(), std::move(completion));
}
void LocalTrackPublication::unmute(std::function<void(std::exception_ptr)> completion) {
  auto& impl = LocalTrackPublicationImpl::of(*this);
  spawnWithCompletion(impl.shared_from_this(), impl.unmute(), std::move(completion));
}

}  // namespace zentrel

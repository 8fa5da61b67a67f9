/*
 * Builds local video tracks and passes their controls on to the capturer behind them. Each public
 * creator hands a lambda to the first `Impl::create`, which makes an engine video source, lets the
 * lambda build a capturer around it, and calls the second `create` to put a new engine track on
 * that source. Starting and stopping the track then starts and stops the capturer, which also
 * holds the renderers and the processor. A clone enters at the second `create`, so it shares the
 * capturer and the source but has its own engine track.
 */
#include <zentrel/local_video_track.h>

#include <zentrel/buffer_capturer.h>
#include <zentrel/camera_capturer.h>
#include <zentrel/in_app_screen_capturer.h>
#include <zentrel/video_capturer.h>

#include "broadcast/broadcast_screen_capturer_impl.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"
#include "support/block_on.h"
#include "support/utils.h"
#include "track/local_video_track_impl.h"
#include "video/buffer_capturer_impl.h"
#include "video/camera_capturer_impl.h"
#include "video/in_app_screen_capturer_impl.h"
#include "video/video_capturer_impl.h"

namespace zentrel {

using boost::asio::awaitable;

using MakeCapturer = std::function<std::shared_ptr<VideoCapturer>(std::weak_ptr<rtc::VideoCapturerDelegate>)>;

// Inside each initializer's parentheses the name means the parameter, not the member of the same
// name. The last base argument is true here, where the received audio track passes false.
LocalVideoTrack::Impl::Impl(std::string name, TrackSource source, std::shared_ptr<VideoCapturer> capturer,
                            std::shared_ptr<rtc::VideoSource> videoSource, std::shared_ptr<rtc::VideoTrack> videoTrack,
                            bool reportStatistics, bool isBroadcast)
    : Track::Impl(std::move(name), TrackKind::video, source, std::move(videoTrack), reportStatistics, true),
      capturer(std::move(capturer)),
      videoSource(std::move(videoSource)),
      isBroadcast(isBroadcast) {}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::Impl::create(std::string name, TrackSource source,
                                                               bool reportStatistics, bool isBroadcast,
                                                               const MakeCapturer& makeCapturer) {
  // Decided by the source alone, not by `isBroadcast`: a broadcast track created with a source
  // other than `screenShareVideo` gets a source that is not marked as a screencast.
  const bool screencast = source == TrackSource::screenShareVideo;
  // The source has to exist before the capturer, which is given it as the delegate for its frames.
  auto videoSource = rtc::EngineQueue::shared().runSync(
      [screencast] { return rtc::PeerConnectionFactory::shared().videoSource(screencast); });
  // Passed as a copy that converts to a weak pointer. The strong reference stays here and is moved
  // into the track below, so it is the track's `Impl` that keeps the source alive for the
  // capturer.
  auto capturer = makeCapturer(videoSource);
  return create(std::move(name), source, reportStatistics, isBroadcast, std::move(capturer), std::move(videoSource));
}

// Shared by the creators and by `clone`; nothing here depends on whether the capturer is new or
// already in use.
std::shared_ptr<LocalVideoTrack> LocalVideoTrack::Impl::create(std::string name, TrackSource source,
                                                               bool reportStatistics, bool isBroadcast,
                                                               std::shared_ptr<VideoCapturer> capturer,
                                                               std::shared_ptr<rtc::VideoSource> videoSource) {
  // A new UUID for each call gives clones over one source different engine track ids. The lambda
  // captures a copy of the source because the original is still to be moved into the `Impl`.
  auto videoTrack = rtc::EngineQueue::shared().runSync(
      [videoSource] { return rtc::PeerConnectionFactory::shared().videoTrack(videoSource, makeUuid()); });
  auto impl = std::make_shared<Impl>(std::move(name), source, std::move(capturer), std::move(videoSource),
                                     std::move(videoTrack), reportStatistics, isBroadcast);
  return makeTrack<LocalVideoTrack>(std::move(impl));
}

// The boolean result is dropped, so a false return does not fail the start of the track; an
// exception still reaches whoever awaits this.
awaitable<void> LocalVideoTrack::Impl::onStart() {
  const bool started = co_await capturer->impl().startCapture();
  (void)started;
}

// As in `onStart`, a false result is not an error. A clone holds the same capturer, so its stop
// goes to the same object.
awaitable<void> LocalVideoTrack::Impl::onStop() {
  const bool stopped = co_await capturer->impl().stopCapture();
  (void)stopped;
}

LocalVideoTrack::LocalVideoTrack(std::shared_ptr<Impl> impl) : Track(std::move(impl)) {}

// The creators wait while the engine queue makes the source and the track.
std::shared_ptr<LocalVideoTrack> LocalVideoTrack::createBufferTrack(std::string name, Source source,
                                                                   BufferCaptureOptions options,
                                                                   bool reportStatistics) {
  // The caller chooses the source here, so a buffer track can be a screencast too:
  // `screenShareVideo` sets that flag in `create`.
  return Impl::create(std::move(name), source, reportStatistics, false,
                      [options](std::weak_ptr<rtc::VideoCapturerDelegate> delegate) -> std::shared_ptr<VideoCapturer> {
                        return BufferCapturer::Impl::create(std::move(delegate), options);
                      });
}

// The source is fixed to `camera`, so the engine source is never a screencast.
std::shared_ptr<LocalVideoTrack> LocalVideoTrack::createCameraTrack(std::string name, CameraCaptureOptions options,
                                                                   bool reportStatistics) {
  return Impl::create(std::move(name), Source::camera, reportStatistics, false,
                      [options](std::weak_ptr<rtc::VideoCapturerDelegate> delegate) -> std::shared_ptr<VideoCapturer> {
                        return CameraCapturer::Impl::create(std::move(delegate), options);
                      });
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::createInAppScreenShareTrack(std::string name,
                                                                             ScreenShareCaptureOptions options,
                                                                             bool reportStatistics) {
  // Fixed to `screenShareVideo`, which makes the engine source a screencast, but not a broadcast:
  // this capturer is not the one fed by the extension.
  return Impl::create(std::move(name), Source::screenShareVideo, reportStatistics, false,
                      [options](std::weak_ptr<rtc::VideoCapturerDelegate> delegate) -> std::shared_ptr<VideoCapturer> {
                        return InAppScreenCapturer::Impl::create(std::move(delegate), options);
                      });
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::createBroadcastScreenCapturerTrack(std::string name, Source source,
                                                                                    ScreenShareCaptureOptions options,
                                                                                    bool reportStatistics) {
  // The one creator that sets `isBroadcast`; the flag is kept for the track's lifetime and is
  // handed on to clones.
  return Impl::create(std::move(name), source, reportStatistics, true,
                      [options](std::weak_ptr<rtc::VideoCapturerDelegate> delegate) -> std::shared_ptr<VideoCapturer> {
                        return BroadcastScreenCapturer::Impl::create(std::move(delegate), options);
                      });
}

// The cast holds because the constructor accepts only this class's own `Impl`. The member is a
// const pointer set at construction, so it is read without going through `state`.
std::shared_ptr<VideoCapturer> LocalVideoTrack::capturer() const {
  return static_cast<const Impl&>(impl()).capturer;
}

// The two forms without a completion hold the calling thread until the coroutine has finished.
void LocalVideoTrack::mute() { blockOn(impl().mute()); }
void LocalVideoTrack::unmute() { blockOn(impl().unmute()); }
// Returns without waiting. The shared pointer to the `Impl` goes along with the coroutine, which
// uses that object after this call has returned.
void LocalVideoTrack::mute(std::function<void(std::exception_ptr)> completion) {
  spawnWithCompletion(impl().shared_from_this(), impl().mute(), std::move(completion));
}
void LocalVideoTrack::unmute(std::function<void(std::exception_ptr)> completion) {
  spawnWithCompletion(impl().shared_from_this(), impl().unmute(), std::move(completion));
}

std::optional<VideoPublishOptions> LocalVideoTrack::publishOptions() const {
  auto options = impl().state.get(&Track::Impl::State::lastPublishOptions);
  // The stored options can be of another kind, so the alternative is checked before `std::get`,
  // which would throw on a mismatch. Without stored options the result is empty as well.
  if (options && std::holds_alternative<VideoPublishOptions>(*options)) return std::get<VideoPublishOptions>(*options);
  return std::nullopt;
}

Track::PublishState LocalVideoTrack::publishState() const {
  return impl().state.get(&Track::Impl::State::publishState);
}

std::shared_ptr<VideoProcessor> LocalVideoTrack::processor() const { return capturer()->processor(); }
// The processor belongs to the capturer, so setting it on a track also changes what its clones
// report.
void LocalVideoTrack::setProcessor(const std::shared_ptr<VideoProcessor>& processor) {
  capturer()->setProcessor(processor);
}

std::shared_ptr<LocalVideoTrack> LocalVideoTrack::clone() const {
  const auto& own = static_cast<const Impl&>(impl());
  // One copy of the whole state, so that the name, source and statistics flag belong to the same
  // moment.
  const auto snapshot = own.state.copy();
  return Impl::create(snapshot.name, snapshot.source, snapshot.reportStatistics, own.isBroadcast, own.capturer,
                      own.videoSource);
}

// Renderers are registered with the capturer and not with the engine track, so one added through a
// clone can be removed through the original.
void LocalVideoTrack::addVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  capturer()->addRenderer(renderer);
}

void LocalVideoTrack::removeVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer) {
  capturer()->removeRenderer(renderer);
}

}  // namespace zentrel

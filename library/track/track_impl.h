#pragma once

#include <zentrel/audio_publish_options.h>
#include <zentrel/track.h>
#include <zentrel/track_delegate.h>
#include <zentrel/video_publish_options.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/media_stream_track.h"
#include "engine/rtp_receiver.h"
#include "engine/rtp_sender.h"
#include "support/async_timer.h"
#include "support/executors.h"
#include "support/multicast_delegate.h"
#include "support/serial_runner_actor.h"
#include "support/state_sync.h"
#include "track/track_delegate_internal.h"

namespace zentrel {

class Transport;
class VideoRenderer;

using PublishOptions = std::variant<VideoPublishOptions, AudioPublishOptions>;

/// Everything about a track that changes. Plain values; the engine objects
/// are shared, so the record is cheap to copy.
struct TrackInternalState {
  std::string name;
  TrackKind kind = TrackKind::none;
  TrackSource source = TrackSource::unknown;
  std::optional<TrackSid> sid;
  std::optional<Dimensions> dimensions;
  std::optional<VideoFrame> videoFrame;
  Track::TrackState trackState = Track::TrackState::stopped;
  bool isMuted = false;
  std::shared_ptr<const TrackStatistics> statistics;
  Track::SimulcastStatistics simulcastStatistics;
  bool reportStatistics = false;
  std::optional<PublishOptions> lastPublishOptions;
  Track::PublishState publishState = Track::PublishState::unpublished;
  std::weak_ptr<Transport> transport;
  std::optional<VideoCodec> videoCodec;
  std::shared_ptr<rtc::RtpSender> rtpSender;
  std::vector<std::pair<VideoCodec, std::shared_ptr<rtc::RtpSender>>> rtpSenderForCodec;
  std::shared_ptr<rtc::RtpReceiver> rtpReceiver;
  std::vector<std::weak_ptr<VideoRenderer>> videoRenderers;
};

/// The state, runner, timer and delegates behind a `Track`. Subclasses add
/// the start and stop hooks of the four tracks.
class Track::Impl : public std::enable_shared_from_this<Track::Impl> {
 public:
  using State = TrackInternalState;

  Impl(std::string name, TrackKind kind, TrackSource source, std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
       bool reportStatistics, bool isLocal);
  virtual ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  /// Wires the public object and the timer; once, right after both exist.
  void attach(const std::shared_ptr<Track>& owner);
  std::shared_ptr<Track> owner() const { return owner_.lock(); }

  /// Run through the start/stop runner, one at a time in call order.
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();

  /// Local tracks: mute disables the engine track (a video track also
  /// stops); unmute undoes it. Both tell the publication to send a signal.
  boost::asio::awaitable<void> mute();
  boost::asio::awaitable<void> unmute();

  /// Stores the mute state; with `notify` the internal delegates (the
  /// publication) hear of it. No change, no call.
  void setMuted(bool muted, bool notify, bool shouldSendSignal);

  void setReportStatistics(bool reportStatistics);
  void setTransportAndSender(std::shared_ptr<Transport> transport, std::shared_ptr<rtc::RtpSender> sender);
  void setTransportAndReceiver(std::shared_ptr<Transport> transport, std::shared_ptr<rtc::RtpReceiver> receiver);
  void setSenderForCodec(VideoCodec codec, std::shared_ptr<rtc::RtpSender> sender);
  void setPublishOptions(PublishOptions options);
  void setSid(std::optional<TrackSid> sid);
  void setVideoCodec(std::optional<VideoCodec> codec);
  /// What the rendering path saw: the frame size (reported to delegates
  /// when it changed) and the last frame.
  void setDimensions(std::optional<Dimensions> dimensions);
  void setVideoFrame(VideoFrame frame);
  void markPublished();
  /// True when the track was published.
  bool markUnpublished();

  bool isStatisticsTimerRunning() const { return statisticsTimer_->isStarted(); }

  const std::shared_ptr<rtc::MediaStreamTrack> mediaTrack;
  const bool isLocal;
  StateSync<State> state;
  MulticastDelegate<TrackDelegate> delegates{"TrackDelegate"};
  MulticastDelegate<TrackDelegateInternal> internalDelegates{"TrackDelegateInternal"};

 protected:
  virtual boost::asio::awaitable<void> onStart() { co_return; }
  virtual boost::asio::awaitable<void> onStop() { co_return; }

 private:
  void onStateDidMutate(const State& newState, const State& oldState);
  void updateStatisticsTimer();
  static boost::asio::awaitable<void> onStatisticsTick(std::weak_ptr<Impl> weak);

  std::weak_ptr<Track> owner_;
  SerialRunnerActor<void> startStopSerialRunner_;
  const std::shared_ptr<AsyncTimer> statisticsTimer_ = AsyncTimer::create(1.0);
};

/// The public track of type `Public` over `impl`, wired to it.
template <class Public>
std::shared_ptr<Public> makeTrack(std::shared_ptr<typename Public::Impl> impl) {
  auto track = std::make_shared<Public>(impl);
  static_cast<Track::Impl&>(*impl).attach(track);
  return track;
}

}  // namespace zentrel

namespace zentrel {

/// Runs `body` on a task of the pool and reports its end to `completion`
/// (when given), never inline. `owner` is kept alive until then: `body`
/// is usually one of its member coroutines.
void spawnWithCompletion(std::shared_ptr<const void> owner, boost::asio::awaitable<void> body,
                         std::function<void(std::exception_ptr)> completion);

}  // namespace zentrel

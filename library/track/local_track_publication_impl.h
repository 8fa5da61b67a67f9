#pragma once

#include <zentrel/local_track_publication.h>
#include <zentrel/subscription.h>
#include <zentrel/video_capturer_delegate.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>

#include "support/debounce.h"
#include "track/track_publication_impl.h"

namespace zentrel {

class VideoCapturer;

/// What a published local track adds: mute and unmute through the track,
/// the audio features and video layers announced to the server, and the
/// background suspension of video.
class LocalTrackPublicationImpl final : public TrackPublication::Impl, public VideoCapturerDelegate {
 public:
  using UnpublishHandler = std::function<void(const std::shared_ptr<LocalTrackPublication>&)>;

  LocalTrackPublicationImpl(const proto::TrackInfo& info, std::weak_ptr<Participant> participant);
  ~LocalTrackPublicationImpl() override;

  /// A publication of the local participant, from the server's answer to
  /// its add-track request.
  static std::shared_ptr<LocalTrackPublication> create(const proto::TrackInfo& info,
                                                       std::weak_ptr<Participant> participant);

  static LocalTrackPublicationImpl& of(const LocalTrackPublication& publication);

  std::shared_ptr<Track> setTrack(std::shared_ptr<Track> track) override;

  /// Fail with `invalidState` "track is nil or not a LocalTrack" without a local track.
  boost::asio::awaitable<void> mute();
  boost::asio::awaitable<void> unmute();

  /// Rewrites the sender's encodings for the capture size and tells the
  /// server the new layers; nothing without a sender or a size.
  boost::asio::awaitable<void> recomputeSenderParameters();
  /// Announces the audio features of a local audio track when they changed.
  void sendAudioTrackFeatures();

  /// The application went to the background: an unmuted video track is
  /// muted and remembered, except a broadcast screen share, whose capture
  /// runs in another process and would end with it.
  boost::asio::awaitable<void> suspend();
  /// Back in the foreground: a suspended track is unmuted.
  boost::asio::awaitable<void> resume();
  bool isSuspended() const { return suspended_.load(); }

  /// Who unpublishes this publication when its broadcast capture ends:
  /// the local participant, with notification.
  void setUnpublishHandler(UnpublishHandler handler);

  // VideoCapturerDelegate
  void capturerDidUpdateDimensions(const std::shared_ptr<VideoCapturer>& capturer,
                                   std::optional<Dimensions> dimensions) override;
  void capturerDidUpdateState(const std::shared_ptr<VideoCapturer>& capturer,
                              VideoCapturer::CapturerState state) override;

 private:
  std::atomic<bool> suspended_{false};
  std::shared_ptr<Subscription> cancellable_;
  Debounce debounce_{0.1};
  StateSync<UnpublishHandler> unpublishHandler_{nullptr};
};

}  // namespace zentrel

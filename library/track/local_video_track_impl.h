#pragma once

#include <zentrel/local_video_track.h>
#include <zentrel/video_capturer.h>

#include "engine/video_source.h"
#include "engine/video_track.h"
#include "track/track_impl.h"

namespace zentrel {

class LocalVideoTrack::Impl : public Track::Impl {
 public:
  /// `isBroadcast`: the capturer is fed by the broadcast extension, whose
  /// end unpublishes the track and which is never suspended.
  Impl(std::string name, TrackSource source, std::shared_ptr<VideoCapturer> capturer,
       std::shared_ptr<rtc::VideoSource> videoSource, std::shared_ptr<rtc::VideoTrack> videoTrack,
       bool reportStatistics, bool isBroadcast);

  /// A track on a new engine video track of `videoSource`, made on the
  /// engine queue; blocks. `makeCapturer` builds the capturer feeding it.
  static std::shared_ptr<LocalVideoTrack> create(
      std::string name, TrackSource source, bool reportStatistics, bool isBroadcast,
      const std::function<std::shared_ptr<VideoCapturer>(std::weak_ptr<rtc::VideoCapturerDelegate>)>& makeCapturer);
  /// The same over an existing capturer and source.
  static std::shared_ptr<LocalVideoTrack> create(std::string name, TrackSource source, bool reportStatistics,
                                                 bool isBroadcast, std::shared_ptr<VideoCapturer> capturer,
                                                 std::shared_ptr<rtc::VideoSource> videoSource);

  const std::shared_ptr<VideoCapturer> capturer;
  const std::shared_ptr<rtc::VideoSource> videoSource;
  const bool isBroadcast;

 protected:
  boost::asio::awaitable<void> onStart() override;
  boost::asio::awaitable<void> onStop() override;
};

}  // namespace zentrel

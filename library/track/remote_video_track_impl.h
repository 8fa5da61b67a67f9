/*
 * Private side of a remote video track: the shared machinery of Track::Impl, built with kind video
 * and isLocal false, plus the engine adapters of its renderers, kept in a map with a mutex of its
 * own.
 */
#pragma once

#include <zentrel/remote_video_track.h>

#include <map>
#include <mutex>

#include "engine/media_stream_track.h"
#include "engine/video_renderer.h"
#include "track/track_impl.h"

namespace zentrel {

class RemoteVideoTrack::Impl : public Track::Impl {
 public:
  Impl(std::string name, TrackSource source, std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
       bool reportStatistics)
      : Track::Impl(std::move(name), TrackKind::video, source, std::move(mediaTrack), reportStatistics, false) {}

  static std::shared_ptr<RemoteVideoTrack> create(std::string name, TrackSource source,
                                                  std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
                                                  bool reportStatistics);

  void addVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer);
  void removeVideoRenderer(const std::shared_ptr<VideoRenderer>& renderer);

 private:
  // The engine adapter of each renderer, keyed by the renderer's address.
  std::mutex adaptersMutex_;
  // The raw pointer key owns nothing and does not keep the renderer alive; the adapter is held by
  // shared ownership.
  std::map<const VideoRenderer*, std::shared_ptr<rtc::VideoRenderer>> adapters_;
};

}  // namespace zentrel

/*
 * Declares the implementation behind a received audio track, adding only a fixed kind and a
 * factory to the common track base.
 */
#pragma once

#include <zentrel/remote_audio_track.h>

#include "engine/media_stream_track.h"
#include "track/track_impl.h"

namespace zentrel {

class RemoteAudioTrack::Impl : public Track::Impl {
 public:
  // The final false is where a local video track passes true.
  Impl(std::string name, TrackSource source, std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
       bool reportStatistics)
      : Track::Impl(std::move(name), TrackKind::audio, source, std::move(mediaTrack), reportStatistics, false) {}

  // Returns the public track already wrapped around its new `Impl`.
  static std::shared_ptr<RemoteAudioTrack> create(std::string name, TrackSource source,
                                                  std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
                                                  bool reportStatistics);
};

}  // namespace zentrel

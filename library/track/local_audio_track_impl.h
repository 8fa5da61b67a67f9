#pragma once

#include <zentrel/audio_capture_options.h>
#include <zentrel/local_audio_track.h>

#include "engine/audio_track.h"
#include "track/track_impl.h"

namespace zentrel {

class LocalAudioTrack::Impl : public Track::Impl {
 public:
  Impl(std::string name, TrackSource source, std::shared_ptr<rtc::AudioTrack> audioTrack, bool reportStatistics,
       AudioCaptureOptions captureOptions);

  /// A track on a new engine audio source (all processing off when no
  /// options are given).
  static boost::asio::awaitable<std::shared_ptr<LocalAudioTrack>> create(std::string name,
                                                                         std::optional<AudioCaptureOptions> options,
                                                                         bool reportStatistics);
  /// The engine constraints of these switches: five keys, "true"/"false".
  static std::map<std::string, std::string> constraintsOf(const AudioCaptureOptions& options);

  const AudioCaptureOptions captureOptions;

 protected:
  // Has the audio device record; its non-zero result fails the start.
  boost::asio::awaitable<void> onStart() override;
};

}  // namespace zentrel

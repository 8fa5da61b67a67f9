/*
 * Wraps a received audio track and maps its volume onto the gain of the engine's audio source,
 * which is looked up again on each call.
 */
#include <zentrel/remote_audio_track.h>

#include "engine/audio_source.h"
#include "engine/audio_track.h"
#include "track/remote_audio_track_impl.h"

namespace zentrel {

std::shared_ptr<RemoteAudioTrack> RemoteAudioTrack::Impl::create(std::string name, TrackSource source,
                                                                 std::shared_ptr<rtc::MediaStreamTrack> mediaTrack,
                                                                 bool reportStatistics) {
  return makeTrack<RemoteAudioTrack>(
      std::make_shared<Impl>(std::move(name), source, std::move(mediaTrack), reportStatistics));
}

RemoteAudioTrack::RemoteAudioTrack(std::shared_ptr<Impl> impl) : Track(std::move(impl)) {}

namespace {

// Null when the media track is missing or is not an audio track, which both callers check.
std::shared_ptr<rtc::AudioSource> audioSourceOf(const std::shared_ptr<rtc::MediaStreamTrack>& track) {
  auto audio = std::dynamic_pointer_cast<rtc::AudioTrack>(track);
  return audio ? audio->source() : nullptr;
}

}  // namespace

// The engine's gain runs from 0 to 10; ours from 0 to 1.
double RemoteAudioTrack::volume() const {
  // A gain of 5 reads as 0.5; without an audio source the volume reads as 0.
  auto source = audioSourceOf(impl().mediaTrack);
  return source ? source->volume() / 10.0 : 0.0;
}

void RemoteAudioTrack::setVolume(double volume) {
  // A volume of 0.5 sets a gain of 5. Without a source the call does nothing.
  if (auto source = audioSourceOf(impl().mediaTrack)) source->setVolume(volume * 10.0);
}

}  // namespace zentrel

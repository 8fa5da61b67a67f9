/*
 * Extends the media track interface with shared access to the audio source behind it.
 */
#pragma once

#include "engine/audio_source.h"
#include "engine/media_stream_track.h"

#include <memory>

namespace zentrel::rtc {

class AudioTrack : public MediaStreamTrack {
 public:
  virtual std::shared_ptr<AudioSource> source() const = 0;
};

}  // namespace zentrel::rtc

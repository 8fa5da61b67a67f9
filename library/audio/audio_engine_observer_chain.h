#pragma once

#include <zentrel/audio_engine_observer.h>

#include <memory>
#include <vector>

namespace zentrel::audio {

/// Links the observers in order (each one's next becomes the following
/// one; the last keeps its own) and returns the first, or null for an
/// empty list. Null entries are skipped. The audio manager rebuilds the
/// chain from its current list for every engine event, so a replaced list
/// takes effect at the next event.
std::shared_ptr<AudioEngineObserver> buildAudioEngineObserverChain(
    const std::vector<std::shared_ptr<AudioEngineObserver>>& observers);

}  // namespace zentrel::audio

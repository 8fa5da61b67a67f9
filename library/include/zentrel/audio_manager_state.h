#pragma once

#include <zentrel/audio_manager_types.h>
#include <zentrel/audio_session_configuration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zentrel {

class AudioManager;
class AudioEngineObserver;

/// Which kinds of tracks use audio: bit 0 local, bit 1 remote.
enum class AudioManagerTrackState : int { none = 0, localOnly = 1, remoteOnly = 2, localAndRemote = 3 };

/// The audio manager's mutable settings (`AudioManager::State`).
struct AudioManagerState {
  /// Called instead of the default session configuration, with the new
  /// state first.
  using CustomConfigureFunc =
      std::function<void(const AudioManagerState& newState, const AudioManagerState& oldState)>;

  /// Handed every engine event, first to last.
  std::vector<std::shared_ptr<AudioEngineObserver>> engineObservers;
  std::function<void(AudioManager&)> onDevicesDidUpdate;
  std::function<void(AudioManager&, SpeechActivityEvent)> onMutedSpeechActivity;
  int localTracksCount = 0;
  int remoteTracksCount = 0;
  bool isSpeakerOutputPreferred = true;
  CustomConfigureFunc customConfigureFunc;
  std::optional<AudioSessionConfiguration> sessionConfiguration;

  AudioManagerTrackState trackState() const noexcept {
    return static_cast<AudioManagerTrackState>((localTracksCount > 0 ? 1 : 0) |
                                               (remoteTracksCount > 0 ? 2 : 0));
  }
};

}  // namespace zentrel

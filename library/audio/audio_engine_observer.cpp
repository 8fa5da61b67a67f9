/*
 * Gives engine observers a pass-through behaviour and links a list of them into a chain. An event
 * enters at the first observer; each default body hands the same arguments to its next observer
 * and returns that one's answer unchanged, so the result travels back from wherever the forwarding
 * stops. With no next observer the answer is 0. An override that does not forward ends the event
 * there, and the observers behind it do not see it.
 */
#include <zentrel/audio_engine_observer.h>

#include "audio/audio_engine_observer_chain.h"

namespace zentrel {

// Each default forwards to the next observer, or lets the engine go ahead.

int AudioEngineObserver::engineDidCreate(AudioEngine* engine) {
  // Read once into a local, so that the null test and the call use the same observer even if the
  // chain is relinked in between. The other defaults do the same.
  const auto following = next();
  return following ? following->engineDidCreate(engine) : 0;
}

int AudioEngineObserver::engineWillEnable(AudioEngine* engine, bool isPlayoutEnabled,
                                          bool isRecordingEnabled) {
  const auto following = next();
  return following ? following->engineWillEnable(engine, isPlayoutEnabled, isRecordingEnabled) : 0;
}

int AudioEngineObserver::engineWillStart(AudioEngine* engine, bool isPlayoutEnabled,
                                         bool isRecordingEnabled) {
  const auto following = next();
  return following ? following->engineWillStart(engine, isPlayoutEnabled, isRecordingEnabled) : 0;
}

int AudioEngineObserver::engineDidStop(AudioEngine* engine, bool isPlayoutEnabled,
                                       bool isRecordingEnabled) {
  const auto following = next();
  return following ? following->engineDidStop(engine, isPlayoutEnabled, isRecordingEnabled) : 0;
}

int AudioEngineObserver::engineDidDisable(AudioEngine* engine, bool isPlayoutEnabled,
                                          bool isRecordingEnabled) {
  const auto following = next();
  return following ? following->engineDidDisable(engine, isPlayoutEnabled, isRecordingEnabled) : 0;
}

int AudioEngineObserver::engineWillRelease(AudioEngine* engine) {
  const auto following = next();
  return following ? following->engineWillRelease(engine) : 0;
}

int AudioEngineObserver::engineWillConnectOutput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                                 const AudioFormat& format,
                                                 const AudioEngineContext& context) {
  const auto following = next();
  return following ? following->engineWillConnectOutput(engine, src, dst, format, context) : 0;
}

int AudioEngineObserver::engineWillConnectInput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                                const AudioFormat& format,
                                                const AudioEngineContext& context) {
  const auto following = next();
  return following ? following->engineWillConnectInput(engine, src, dst, format, context) : 0;
}

namespace audio {

// For a list of one observer, a null and a second observer, the first one's next becomes the
// second and the first is returned. A list of nulls alone gives null, like an empty one.
std::shared_ptr<AudioEngineObserver> buildAudioEngineObserverChain(
    const std::vector<std::shared_ptr<AudioEngineObserver>>& observers) {
  std::shared_ptr<AudioEngineObserver> previous;
  std::shared_ptr<AudioEngineObserver> first;
  for (const auto& observer : observers) {
    if (!observer) continue;
    if (previous) {
      previous->setNext(observer);
    } else {
      first = observer;
    }
    // Moves on only for real entries, so a null in the middle does not break the link across it.
    previous = observer;
  }
  return first;
}

}  // namespace audio
}  // namespace zentrel

/*
 * Relays audio engine events to a weakly held manager's observers and callbacks. Engine lifecycle
 * and connection events go through one helper, which builds an observer chain and returns its
 * result code to the engine. Muted speech and device updates bypass the chain and call a single
 * callback on the manager. Standard exceptions from either path are caught and logged here.
 */
#include "audio/audio_device_module_delegate_adapter.h"

#include "audio/audio_engine_observer_chain.h"
#include "audio/audio_module_codes.h"

#include <zentrel/logging.h>

#include <exception>
#include <string>

namespace zentrel::audio {
namespace {

constexpr const char* logType = "AudioManager";

// What the engine hears when an observer throws: a refusal, since the
// step it was asked about may be half done.
constexpr int observerFailureCode = -1;

}  // namespace

// Held weakly, so this adapter does not keep the manager alive; once the manager is gone, events
// do nothing.
void AudioDeviceModuleDelegateAdapter::setAudioManager(std::weak_ptr<AudioManager> manager) {
  manager_.mutate([&](std::weak_ptr<AudioManager>& m) { m = std::move(manager); });
}

// The chain is built anew for each event, so a change to the manager's observers takes effect from
// the next event. The local strong references keep manager and chain alive until the call returns.
// The result is 0 with no manager or no chain, otherwise the chain's own code, or
// observerFailureCode after a standard exception.
template <class Call>
int AudioDeviceModuleDelegateAdapter::forward(const char* event, Call&& call) {
  const auto manager = manager_.copy().lock();
  if (!manager) return 0;
  const auto chain = buildAudioEngineObserverChain(manager->engineObservers());
  if (!chain) return 0;
  try {
    return call(*chain);
  } catch (const std::exception& error) {
    // The engine's thread is no place for an exception.
    ZT_LOG_OBJ(LogLevel::error, logType, std::string(event) + " failed in an engine observer: " + error.what());
    return observerFailureCode;
  }
}

int AudioDeviceModuleDelegateAdapter::engineDidCreate(AudioEngine* engine) {
  // Capturing by reference is fine because forward runs the lambda before it returns; the handlers
  // below rely on the same.
  return forward("engineDidCreate", [&](AudioEngineObserver& o) { return o.engineDidCreate(engine); });
}

int AudioDeviceModuleDelegateAdapter::engineWillEnable(AudioEngine* engine, bool playout, bool recording) {
  return forward("engineWillEnable",
                 [&](AudioEngineObserver& o) { return o.engineWillEnable(engine, playout, recording); });
}

int AudioDeviceModuleDelegateAdapter::engineWillStart(AudioEngine* engine, bool playout, bool recording) {
  return forward("engineWillStart",
                 [&](AudioEngineObserver& o) { return o.engineWillStart(engine, playout, recording); });
}

int AudioDeviceModuleDelegateAdapter::engineDidStop(AudioEngine* engine, bool playout, bool recording) {
  return forward("engineDidStop", [&](AudioEngineObserver& o) { return o.engineDidStop(engine, playout, recording); });
}

int AudioDeviceModuleDelegateAdapter::engineDidDisable(AudioEngine* engine, bool playout, bool recording) {
  return forward("engineDidDisable",
                 [&](AudioEngineObserver& o) { return o.engineDidDisable(engine, playout, recording); });
}

int AudioDeviceModuleDelegateAdapter::engineWillRelease(AudioEngine* engine) {
  return forward("engineWillRelease", [&](AudioEngineObserver& o) { return o.engineWillRelease(engine); });
}

int AudioDeviceModuleDelegateAdapter::engineWillConnectOutput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                                              const AudioFormat& format,
                                                              const AudioEngineContext& context) {
  return forward("engineWillConnectOutput", [&](AudioEngineObserver& o) {
    return o.engineWillConnectOutput(engine, src, dst, format, context);
  });
}

int AudioDeviceModuleDelegateAdapter::engineWillConnectInput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                                             const AudioFormat& format,
                                                             const AudioEngineContext& context) {
  return forward("engineWillConnectInput", [&](AudioEngineObserver& o) {
    return o.engineWillConnectInput(engine, src, dst, format, context);
  });
}

void AudioDeviceModuleDelegateAdapter::mutedSpeechActivity(int event) {
  const auto manager = manager_.copy().lock();
  if (!manager) return;
  // Copied once into a local, so the test and the call use the same callback even if it is
  // replaced meanwhile.
  if (const auto callback = manager->onMutedSpeechActivity()) {
    try {
      // The module's integer code is translated first, so the callback receives the event type and
      // not the raw number.
      callback(*manager, speechActivityEventFromModule(event));
    } catch (const std::exception& error) {
      // This event has no return code, so the log is the only trace of a failed callback.
      ZT_LOG_OBJ(LogLevel::error, logType, std::string("onMutedSpeechActivity failed: ") + error.what());
    }
  }
}

void AudioDeviceModuleDelegateAdapter::devicesDidUpdate() {
  // The strong reference must outlive the callback, which receives the manager as a plain
  // reference.
  const auto manager = manager_.copy().lock();
  if (!manager) return;
  if (const auto callback = manager->onDeviceUpdate()) {
    try {
      callback(*manager);
    } catch (const std::exception& error) {
      ZT_LOG_OBJ(LogLevel::error, logType, std::string("onDeviceUpdate failed: ") + error.what());
    }
  }
}

}  // namespace zentrel::audio

#pragma once

#include <zentrel/audio_format.h>

#include <any>
#include <map>
#include <memory>
#include <string>

namespace zentrel {

/// The platform audio engine the media engine drives, and a node of its
/// graph. Observers receive them as they come from the engine.
class AudioEngine;
class AudioNode;

/// Extra values the engine passes when it wires its input or output.
using AudioEngineContext = std::map<std::string, std::any>;

/// The key under which `engineWillConnectInput`'s context holds the
/// engine's input mixer (a `std::shared_ptr<AudioMixerNode>`).
inline constexpr const char* audioEngineInputMixerNodeKey = "RTCAudioEngineInputMixerNodeKey";

/// One link of the chain of observers the audio manager hands the media
/// engine's audio events to. Each operation returns 0 to let the engine go
/// ahead, or an error code. An operation an observer does not override
/// forwards to `next()` with the same arguments and returns its result, or
/// 0 without a next observer.
///
/// Called on the engine's threads; implementations keep their own fields
/// safe and never hold a lock of theirs while calling `next()`.
class AudioEngineObserver {
 public:
  virtual ~AudioEngineObserver() = default;

  virtual std::shared_ptr<AudioEngineObserver> next() const = 0;
  virtual void setNext(std::shared_ptr<AudioEngineObserver> next) = 0;

  virtual int engineDidCreate(AudioEngine* engine);
  virtual int engineWillEnable(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled);
  virtual int engineWillStart(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled);
  virtual int engineDidStop(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled);
  virtual int engineDidDisable(AudioEngine* engine, bool isPlayoutEnabled, bool isRecordingEnabled);
  virtual int engineWillRelease(AudioEngine* engine);
  /// `dst` may be null.
  virtual int engineWillConnectOutput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                      const AudioFormat& format, const AudioEngineContext& context);
  /// `src` (the microphone) may be null.
  virtual int engineWillConnectInput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                     const AudioFormat& format, const AudioEngineContext& context);
};

}  // namespace zentrel

#pragma once

#include <zentrel/audio_converter.h>
#include <zentrel/audio_engine.h>
#include <zentrel/audio_engine_observer.h>
#include <zentrel/audio_pcm_buffer.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zentrel {

/// The audio manager's mixer: a small graph in front of the engine's input
/// mixer through which app audio (the screen broadcast's) is mixed into
/// what the engine captures and sends.
///
///     appNode (player) -> appMixerNode -----------> engine's input mixer
///     microphone -----\
///     micNode (player) -> micMixerNode -----------/
///
/// The four nodes live as long as the observer; they are attached to every
/// engine the observer sees created, wired when the engine connects its
/// input (if it names its input mixer in the context), and detached when
/// it is released. The library schedules nothing on `micNode()`.
class DefaultMixerAudioObserver : public AudioEngineObserver {
 public:
  /// App audio waiting in the app player beyond this is dropped (and
  /// counted) rather than queued: a host that feeds faster than the engine
  /// renders would otherwise pile up latency and memory without bound.
  static constexpr std::chrono::milliseconds appAudioQueueLimit{200};
  /// The app-audio converter's output capacity, in frames.
  static constexpr std::uint32_t appAudioConverterCapacity = 9600;

  /// App-audio buffers dropped since creation. Buffers that arrive while
  /// the graph is not connected or its engine is not running are dropped
  /// without being counted.
  struct AppAudioDrops {
    std::uint64_t overQueueLimit = 0;  // the app player already held `appAudioQueueLimit`
    std::uint64_t unconvertible = 0;   // no converter from the buffer's format to the engine's
    bool operator==(const AppAudioDrops&) const = default;
  };

  static std::shared_ptr<DefaultMixerAudioObserver> create();
  ~DefaultMixerAudioObserver() override;

  std::shared_ptr<AudioEngineObserver> next() const override;
  void setNext(std::shared_ptr<AudioEngineObserver> next) override;

  /// Attaches the four nodes to the engine, then forwards.
  int engineDidCreate(AudioEngine* engine) override;
  /// With the engine's input mixer under `audioEngineInputMixerNodeKey` in
  /// `context`: connects app → app mixer → input mixer, `src` (when
  /// present) → mic mixer, mic player → mic mixer → input mixer, all in
  /// `format`, which becomes the engine format for app audio. Without it,
  /// connects nothing. Forwards in both cases.
  int engineWillConnectInput(AudioEngine* engine, AudioNode* src, AudioNode* dst, const AudioFormat& format,
                             const AudioEngineContext& context) override;
  /// Forwards first, then detaches the four nodes.
  int engineWillRelease(AudioEngine* engine) override;

  float appVolume() const;
  void setAppVolume(float volume);
  float micVolume() const;
  void setMicVolume(float volume);

  /// Mixes one buffer of app audio (any PCM format) into what the engine
  /// sends: converted to the engine format and played after the buffers
  /// before it. Dropped while the graph is not connected or its engine is
  /// not running. Called by the broadcast receiving side, one buffer at a
  /// time; safe from any thread.
  void enqueueAppAudio(const AudioPCMBuffer& buffer);

  AppAudioDrops appAudioDrops() const;

  const std::shared_ptr<AudioPlayerNode>& appNode() const noexcept { return appNode_; }
  const std::shared_ptr<AudioMixerNode>& appMixerNode() const noexcept { return appMixerNode_; }
  const std::shared_ptr<AudioPlayerNode>& micNode() const noexcept { return micNode_; }
  const std::shared_ptr<AudioMixerNode>& micMixerNode() const noexcept { return micMixerNode_; }
  /// True from the first input connection made with an input mixer on.
  bool isConnected() const;
  /// The format of the last input connection, if any.
  std::optional<AudioFormat> engineFormat() const;
  /// The converter app audio went through last, if any.
  std::shared_ptr<AudioConverter> appAudioConverter() const;

 private:
  struct Impl;
  explicit DefaultMixerAudioObserver(std::unique_ptr<Impl> impl);

  const std::shared_ptr<AudioPlayerNode> appNode_;
  const std::shared_ptr<AudioMixerNode> appMixerNode_;
  const std::shared_ptr<AudioPlayerNode> micNode_;
  const std::shared_ptr<AudioMixerNode> micMixerNode_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentrel

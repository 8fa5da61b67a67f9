#pragma once

#include <zentrel/audio_format.h>
#include <zentrel/audio_pcm_buffer.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zentrel {

class AudioEngine;

/// One block of samples: one vector per channel, each `frames` long.
using AudioBlock = std::vector<std::vector<float>>;

/// One node of an audio engine's graph. A node belongs to at most one
/// engine at a time (`attach`), and its output feeds at most one other
/// node (`connect`). Nodes are rendered in blocks of frames, pulled from
/// the node whose output is wanted, in the engine's format: 32-bit float,
/// non-interleaved.
///
/// A reference type, shared by `std::shared_ptr`; thread-safe.
class AudioNode : public std::enable_shared_from_this<AudioNode> {
 public:
  AudioNode(const AudioNode&) = delete;
  AudioNode& operator=(const AudioNode&) = delete;
  virtual ~AudioNode();

  /// The engine the node is attached to, or null.
  std::shared_ptr<AudioEngine> engine() const;

 protected:
  AudioNode() = default;

 private:
  friend class AudioEngine;
  /// Adds `frames` frames of this node's output to `out` (one vector per
  /// channel, already sized), scaled by `gain`. Called by `engine` with its
  /// graph lock held; a mixer pulls its inputs through it.
  virtual void renderAdding(AudioEngine& engine, AudioBlock& out, std::uint32_t frames, float gain) = 0;

  mutable std::mutex engineMutex_;
  std::weak_ptr<AudioEngine> engine_;
};

/// Plays buffers scheduled on it, one after the other, while playing;
/// silence when it runs out or is stopped. Buffers must be in the format
/// of the node's connection; others are refused.
class AudioPlayerNode : public AudioNode {
 public:
  static std::shared_ptr<AudioPlayerNode> create();

  /// Queues the buffer after the ones already scheduled; false when its
  /// format is not the connection's (or the node is not connected yet).
  bool scheduleBuffer(std::shared_ptr<AudioPCMBuffer> buffer);
  void play();
  /// Stops and drops everything scheduled.
  void stop();
  bool isPlaying() const;
  /// Frames scheduled and not yet played.
  std::uint64_t queuedFrameCount() const;

 private:
  friend class AudioEngine;
  AudioPlayerNode() = default;
  void renderAdding(AudioEngine& engine, AudioBlock& out, std::uint32_t frames, float gain) override;
  void setConnectionFormat(const std::optional<AudioFormat>& format);

  struct Scheduled {
    std::shared_ptr<AudioPCMBuffer> buffer;
    std::uint32_t frames;  // its length when scheduled
  };

  mutable std::mutex mutex_;
  bool playing_ = false;
  std::optional<AudioFormat> format_;
  std::deque<Scheduled> queue_;
  std::uint32_t offsetInFirst_ = 0;
  std::uint64_t queuedFrames_ = 0;
};

/// Sums every node connected to it, times `outputVolume()`.
class AudioMixerNode : public AudioNode {
 public:
  static std::shared_ptr<AudioMixerNode> create();

  float outputVolume() const;
  void setOutputVolume(float volume);

 private:
  friend class AudioEngine;
  AudioMixerNode() = default;
  void renderAdding(AudioEngine& engine, AudioBlock& out, std::uint32_t frames, float gain) override;

  std::atomic<float> volume_{1.0f};
};

/// The device end of a graph: the microphone's samples (the engine's input
/// node), or what goes to the speaker (its output node). The engine feeds
/// an input node from the capture device.
class AudioIONode : public AudioNode {
 public:
  static std::shared_ptr<AudioIONode> create();

 private:
  friend class AudioEngine;
  AudioIONode() = default;
  void renderAdding(AudioEngine& engine, AudioBlock& out, std::uint32_t frames, float gain) override;

  AudioBlock block_;  // guarded by the engine's graph lock
};

/// A graph of audio nodes: the stand-in for the platform's audio engine
/// that the media engine's audio device module drives. Attaching,
/// connecting and rendering are serialised by one graph lock, so nodes may
/// be wired from any thread while the engine renders.
///
/// Rendering pulls: a block is asked of the input mixer (or of what feeds
/// the output node), and each node asks its own inputs, so a player that no
/// pulled path reaches does not advance. The engine's four nodes are
/// attached from the start and stay; who wires them is the device module's
/// and its observers' business.
class AudioEngine : public std::enable_shared_from_this<AudioEngine> {
 public:
  /// An engine whose nodes render at `format`'s rate and channel count in
  /// 32-bit float, non-interleaved (`format()`), whatever its sample type.
  static std::shared_ptr<AudioEngine> create(const AudioFormat& format);
  ~AudioEngine();

  const AudioFormat& format() const noexcept { return format_; }
  /// The microphone side: rendered from the capture device's samples.
  const std::shared_ptr<AudioIONode>& inputNode() const noexcept { return inputNode_; }
  /// Where the engine takes what it records (and sends).
  const std::shared_ptr<AudioMixerNode>& inputMixerNode() const noexcept { return inputMixerNode_; }
  /// Where the remote audio is mixed for the speaker.
  const std::shared_ptr<AudioMixerNode>& outputMixerNode() const noexcept { return outputMixerNode_; }
  /// The speaker side: the output mixer feeds it once wired.
  const std::shared_ptr<AudioIONode>& outputNode() const noexcept { return outputNode_; }

  /// Makes the node part of this engine (true when it already is); false
  /// when it belongs to another engine or is null.
  bool attach(const std::shared_ptr<AudioNode>& node);
  /// Takes the node out, with its connections both ways. Its scheduled
  /// buffers stay. The engine's own nodes and nodes of other engines are
  /// left alone.
  void detach(const std::shared_ptr<AudioNode>& node);
  /// Feeds `source`'s output into `destination` (a mixer or the output
  /// node), replacing where `source` fed before. Both must be attached;
  /// `format` must be the engine's; the link must not close a loop. False
  /// otherwise, changing nothing.
  bool connect(const std::shared_ptr<AudioNode>& source, const std::shared_ptr<AudioNode>& destination,
               const AudioFormat& format);
  /// Whether `source` feeds some node.
  bool isConnected(const std::shared_ptr<AudioNode>& source) const;
  /// The node `source` feeds, or null.
  std::shared_ptr<AudioNode> destination(const std::shared_ptr<AudioNode>& source) const;

  bool isRunning() const;
  /// Set by the device module that drives the engine.
  void setRunning(bool running);

  /// One block: the input node takes `input` (silence unless it has the
  /// engine's channel count and `frames` frames per channel), and the input
  /// mixer's output is returned.
  AudioBlock renderInput(const AudioBlock& input, std::uint32_t frames);
  /// One block of what reaches the output node.
  AudioBlock renderOutput(std::uint32_t frames);

 private:
  friend class AudioMixerNode;
  explicit AudioEngine(const AudioFormat& format);
  bool isOwnNode(const AudioNode* node) const;
  bool ownsLocked(const AudioNode& node) const;
  void disconnectLocked(AudioNode* source);
  /// Adds what every node feeding `destination` renders.
  void renderInputsLocked(const AudioNode* destination, AudioBlock& out, std::uint32_t frames, float gain);

  AudioFormat format_;
  std::shared_ptr<AudioIONode> inputNode_;
  std::shared_ptr<AudioMixerNode> inputMixerNode_;
  std::shared_ptr<AudioMixerNode> outputMixerNode_;
  std::shared_ptr<AudioIONode> outputNode_;

  mutable std::mutex graphMutex_;
  std::vector<std::shared_ptr<AudioNode>> attached_;
  // source → destination; both attached here, so plain pointers stay valid
  std::vector<std::pair<AudioNode*, AudioNode*>> links_;
  std::atomic<bool> running_{false};
};

}  // namespace zentrel

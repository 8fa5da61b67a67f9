/*
 * Mixes audio by pulling it through a graph of nodes: a render call starts with a silent block,
 * and the nodes reached through the links add their samples to it, scaled by the gain gathered on
 * the way. Players supply queued buffers, mixers pass the request on to their inputs, and I/O
 * nodes supply a block handed in from outside. A node must be attached before it can be connected.
 * graphMutex_ is held for a whole render, so the links cannot change midway, and the per-node
 * locks are taken inside it.
 */
#include <zentrel/audio_engine.h>

#include <algorithm>

namespace zentrel {
namespace {

AudioFormat engineFormatLike(const AudioFormat& format) {
  // Same rate and channels are valid by construction of `format`.
  return *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, format.sampleRate(), format.channelCount(),
                            false);
}

AudioBlock silentBlock(std::uint32_t channels, std::uint32_t frames) {
  return AudioBlock(channels, std::vector<float>(frames, 0.0f));
}

}  // namespace

// --- AudioNode

AudioNode::~AudioNode() = default;

std::shared_ptr<AudioEngine> AudioNode::engine() const {
  std::lock_guard lock(engineMutex_);
  return engine_.lock();
}

// --- AudioPlayerNode

std::shared_ptr<AudioPlayerNode> AudioPlayerNode::create() {
  return std::shared_ptr<AudioPlayerNode>(new AudioPlayerNode());
}

// Needs a connection first, since AudioEngine::connect sets the format; until then, or with a
// differing format, the buffer is refused. An empty buffer is accepted but not queued.
bool AudioPlayerNode::scheduleBuffer(std::shared_ptr<AudioPCMBuffer> buffer) {
  if (!buffer) return false;
  std::lock_guard lock(mutex_);
  if (!format_ || buffer->format() != *format_) return false;
  // The length is taken once here, so the frame counts stay consistent if the buffer's length is
  // changed while it is queued.
  const std::uint32_t frames = buffer->frameLength();
  if (frames == 0) return true;
  queuedFrames_ += frames;
  queue_.push_back(Scheduled{std::move(buffer), frames});
  return true;
}

void AudioPlayerNode::play() {
  std::lock_guard lock(mutex_);
  playing_ = true;
}

void AudioPlayerNode::stop() {
  std::lock_guard lock(mutex_);
  playing_ = false;
  queue_.clear();
  offsetInFirst_ = 0;
  queuedFrames_ = 0;
}

bool AudioPlayerNode::isPlaying() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

std::uint64_t AudioPlayerNode::queuedFrameCount() const {
  std::lock_guard lock(mutex_);
  return queuedFrames_;
}

void AudioPlayerNode::setConnectionFormat(const std::optional<AudioFormat>& format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

// Consumes up to the requested frames from the queue and adds them to out. With buffers of 100 and
// 50 frames and a request for 120, the first pass takes 100 and pops the first buffer, the second
// takes 20, leaving offsetInFirst_ at 20 and queuedFrames_ at 30. If the queue runs dry, the rest
// of out keeps what it already held.
void AudioPlayerNode::renderAdding(AudioEngine& /*engine*/, AudioBlock& out, std::uint32_t frames, float gain) {
  std::lock_guard lock(mutex_);
  if (!playing_) return;
  std::uint32_t position = 0;
  while (position < frames && !queue_.empty()) {
    const Scheduled& first = queue_.front();
    const std::uint32_t count = std::min(first.frames - offsetInFirst_, frames - position);
    // Scheduled buffers are in the connection's format: float, one buffer per channel.
    const auto channels = std::min<std::size_t>(out.size(), first.buffer->bufferCount());
    for (std::size_t c = 0; c < channels; ++c) {
      const auto* samples = reinterpret_cast<const float*>(first.buffer->data(static_cast<std::uint32_t>(c)));
      if (samples == nullptr) continue;
      float* target = out[c].data() + position;
      for (std::uint32_t i = 0; i < count; ++i) target[i] += samples[offsetInFirst_ + i] * gain;
    }
    position += count;
    offsetInFirst_ += count;
    queuedFrames_ -= count;
    if (offsetInFirst_ == first.frames) {
      queue_.pop_front();
      offsetInFirst_ = 0;
    }
  }
}

// --- AudioMixerNode

std::shared_ptr<AudioMixerNode> AudioMixerNode::create() {
  return std::shared_ptr<AudioMixerNode>(new AudioMixerNode());
}

float AudioMixerNode::outputVolume() const { return volume_.load(std::memory_order_relaxed); }

void AudioMixerNode::setOutputVolume(float volume) { volume_.store(volume, std::memory_order_relaxed); }

void AudioMixerNode::renderAdding(AudioEngine& engine, AudioBlock& out, std::uint32_t frames, float gain) {
  // Inputs are pulled even at volume 0, so that players keep their pace.
  engine.renderInputsLocked(this, out, frames, gain * outputVolume());
}

// --- AudioIONode

std::shared_ptr<AudioIONode> AudioIONode::create() { return std::shared_ptr<AudioIONode>(new AudioIONode()); }

// The block must match the request in channel count and frames, or its samples are not read. The
// engine clears it after renderInput, and an empty block adds nothing.
void AudioIONode::renderAdding(AudioEngine& /*engine*/, AudioBlock& out, std::uint32_t frames, float gain) {
  if (block_.size() != out.size()) return;
  for (std::size_t c = 0; c < out.size(); ++c) {
    if (block_[c].size() != frames) return;
    for (std::uint32_t i = 0; i < frames; ++i) out[c][i] += block_[c][i] * gain;
  }
}

// --- AudioEngine

std::shared_ptr<AudioEngine> AudioEngine::create(const AudioFormat& format) {
  auto engine = std::shared_ptr<AudioEngine>(new AudioEngine(format));
  // Attaching needs the engine's weak self, which the constructor lacks.
  engine->attach(engine->inputNode_);
  engine->attach(engine->inputMixerNode_);
  engine->attach(engine->outputMixerNode_);
  engine->attach(engine->outputNode_);
  return engine;
}

AudioEngine::AudioEngine(const AudioFormat& format)
    : format_(engineFormatLike(format)),
      inputNode_(AudioIONode::create()),
      inputMixerNode_(AudioMixerNode::create()),
      outputMixerNode_(AudioMixerNode::create()),
      outputNode_(AudioIONode::create()) {}

AudioEngine::~AudioEngine() = default;

bool AudioEngine::isOwnNode(const AudioNode* node) const {
  return node == inputNode_.get() || node == inputMixerNode_.get() || node == outputMixerNode_.get() ||
         node == outputNode_.get();
}

bool AudioEngine::ownsLocked(const AudioNode& node) const {
  return std::any_of(attached_.begin(), attached_.end(), [&](const auto& n) { return n.get() == &node; });
}

// Attaching twice to the same engine succeeds without a second entry, and a node held by another
// live engine is refused. A node whose engine has been destroyed can be attached again, as its
// weak pointer then yields null.
bool AudioEngine::attach(const std::shared_ptr<AudioNode>& node) {
  if (!node) return false;
  std::lock_guard graph(graphMutex_);
  {
    std::lock_guard lock(node->engineMutex_);
    const auto current = node->engine_.lock();
    if (current.get() == this) return true;
    if (current) return false;
    node->engine_ = weak_from_this();
  }
  attached_.push_back(node);
  return true;
}

void AudioEngine::detach(const std::shared_ptr<AudioNode>& node) {
  if (!node || isOwnNode(node.get())) return;
  std::lock_guard graph(graphMutex_);
  if (!ownsLocked(*node)) return;
  // Links hold raw pointers that stay valid only while attached_ owns the nodes, so links in both
  // directions go before the node is released.
  disconnectLocked(node.get());
  // Whatever fed the node is left unconnected.
  std::vector<AudioNode*> feeding;
  // Sources are gathered first because disconnectLocked erases from links_, which would invalidate
  // this iteration.
  for (const auto& [source, destination] : links_) {
    if (destination == node.get()) feeding.push_back(source);
  }
  for (auto* source : feeding) disconnectLocked(source);
  {
    std::lock_guard lock(node->engineMutex_);
    node->engine_.reset();
  }
  std::erase_if(attached_, [&](const auto& n) { return n == node; });
}

// Accepts links only into a mixer or the output node, and only in the engine's own format. A
// source has at most one outgoing link, so connecting it again moves it, while a destination may
// have several inputs.
bool AudioEngine::connect(const std::shared_ptr<AudioNode>& source, const std::shared_ptr<AudioNode>& destination,
                          const AudioFormat& format) {
  if (!source || !destination || source == destination || format != format_) return false;
  const bool intoMixer = dynamic_cast<AudioMixerNode*>(destination.get()) != nullptr;
  if (!intoMixer && destination != outputNode_) return false;
  if (source == outputNode_) return false;

  std::lock_guard graph(graphMutex_);
  if (!ownsLocked(*source) || !ownsLocked(*destination)) return false;
  // A loop would render forever: refuse a link from a node that
  // `destination` already feeds, directly or not.
  for (const AudioNode* at = destination.get(); at != nullptr;) {
    // One outgoing link per node makes the downstream path a single chain. With A feeding B and B
    // feeding C, connecting C to A walks from A to B, finds C next and refuses.
    const AudioNode* next = nullptr;
    for (const auto& [from, to] : links_) {
      if (from == at) next = to;
    }
    if (next == source.get()) return false;
    at = next;
  }
  disconnectLocked(source.get());
  links_.emplace_back(source.get(), destination.get());
  if (auto* player = dynamic_cast<AudioPlayerNode*>(source.get())) player->setConnectionFormat(format_);
  return true;
}

void AudioEngine::disconnectLocked(AudioNode* source) {
  const auto removed = std::erase_if(links_, [&](const auto& link) { return link.first == source; });
  if (removed == 0) return;
  if (auto* player = dynamic_cast<AudioPlayerNode*>(source)) player->setConnectionFormat(std::nullopt);
}

bool AudioEngine::isConnected(const std::shared_ptr<AudioNode>& source) const { return destination(source) != nullptr; }

std::shared_ptr<AudioNode> AudioEngine::destination(const std::shared_ptr<AudioNode>& source) const {
  std::lock_guard graph(graphMutex_);
  for (const auto& [from, to] : links_) {
    if (from == source.get()) {
      for (const auto& node : attached_) {
        if (node.get() == to) return node;
      }
    }
  }
  return nullptr;
}

bool AudioEngine::isRunning() const { return running_.load(); }

void AudioEngine::setRunning(bool running) { running_.store(running); }

// Called with graphMutex_ held. Mixers come back here for their own inputs, so this must not take
// the lock again.
void AudioEngine::renderInputsLocked(const AudioNode* destination, AudioBlock& out, std::uint32_t frames,
                                     float gain) {
  for (const auto& [source, to] : links_) {
    if (to == destination) source->renderAdding(*this, out, frames, gain);
  }
}

// Runs the input side alone: the block is heard only if the input node is linked, directly or
// through other mixers, to the input mixer.
AudioBlock AudioEngine::renderInput(const AudioBlock& input, std::uint32_t frames) {
  auto out = silentBlock(format_.channelCount(), frames);
  std::lock_guard graph(graphMutex_);
  inputNode_->block_ = input;
  inputMixerNode_->renderAdding(*this, out, frames, 1.0f);
  // Cleared so the same input is not mixed into a later render.
  inputNode_->block_.clear();
  return out;
}

AudioBlock AudioEngine::renderOutput(std::uint32_t frames) {
  auto out = silentBlock(format_.channelCount(), frames);
  std::lock_guard graph(graphMutex_);
  renderInputsLocked(outputNode_.get(), out, frames, 1.0f);
  return out;
}

}  // namespace zentrel

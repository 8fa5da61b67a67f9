/*
 * Mixes audio supplied by the app with the microphone signal, by placing two player and mixer
 * pairs in front of the engine's input mixer. The engine callbacks drive the graph: the nodes are
 * attached on creation, wired when the input is connected, and detached on release. Wiring also
 * records the engine's format, which enqueueAppAudio needs: until then it ignores buffers. After
 * that it converts each buffer, checks it against a queue limit and schedules it on the app
 * player. Callbacks and enqueuing share their data through one StateSync, while a separate mutex
 * keeps enqueues in sequence.
 */
#include <zentrel/default_mixer_audio_observer.h>

#include "engine/audio_device_module.h"
#include "support/state_sync.h"

#include <zentrel/audio_pcm_buffer_operations.h>
#include <zentrel/logging.h>

#include <mutex>
#include <string>
#include <string_view>

namespace zentrel {
namespace {

constexpr const char* logType = "DefaultMixerAudioObserver";

// Drops are reported on the first one and then at most this often.
constexpr auto dropLogInterval = std::chrono::seconds(5);

struct MixerState {
  std::shared_ptr<AudioEngineObserver> next;
  bool isConnected = false;
  // Null until the first app buffer needs a converter, and replaced when a buffer arrives in
  // another input format.
  std::shared_ptr<AudioConverter> appAudioConverter;
  std::optional<AudioFormat> engineFormat;
  DefaultMixerAudioObserver::AppAudioDrops drops;
};

// A refused connection is logged and nothing more, so the caller goes on to wire the remaining
// nodes.
void connectOrWarn(AudioEngine& engine, const std::shared_ptr<AudioNode>& source,
                   const std::shared_ptr<AudioNode>& destination, const AudioFormat& format, const char* what) {
  if (!engine.connect(source, destination, format)) {
    ZT_LOG_OBJ(LogLevel::warning, logType, std::string("Could not connect ") + what);
  }
}

}  // namespace

struct DefaultMixerAudioObserver::Impl {
  StateSync<MixerState> state{MixerState{}};
  // App audio goes through one converter and its reused output buffer:
  // buffers are taken one at a time even if two callers ever overlap.
  std::mutex appAudioMutex;
  std::chrono::steady_clock::time_point lastDropLog{};
  // Needed beside lastDropLog because the steady clock's zero point is arbitrary: a default
  // time_point may lie less than five seconds back, and the first drop would then go unreported.
  bool droppedBefore = false;

  // Under appAudioMutex.
  void logDrop(const AppAudioDrops& drops, const std::string& reason) {
    const auto now = std::chrono::steady_clock::now();
    // With drops at 0, 3 and 6 seconds, the first and the third are logged. The one between still
    // shows up in the running totals.
    if (droppedBefore && now - lastDropLog < dropLogInterval) return;
    droppedBefore = true;
    lastDropLog = now;
    ZT_LOG_OBJ(LogLevel::warning, logType,
               std::string("Dropped app audio (") + reason + "); dropped so far: " +
                   std::to_string(drops.overQueueLimit) + " over the queue limit, " +
                   std::to_string(drops.unconvertible) + " unconvertible");
  }
};

std::shared_ptr<DefaultMixerAudioObserver> DefaultMixerAudioObserver::create() {
  return std::shared_ptr<DefaultMixerAudioObserver>(new DefaultMixerAudioObserver(std::make_unique<Impl>()));
}

// The nodes are made here and not per engine, so volumes can be set and read before any engine
// exists.
DefaultMixerAudioObserver::DefaultMixerAudioObserver(std::unique_ptr<Impl> impl)
    : appNode_(AudioPlayerNode::create()),
      appMixerNode_(AudioMixerNode::create()),
      micNode_(AudioPlayerNode::create()),
      micMixerNode_(AudioMixerNode::create()),
      impl_(std::move(impl)) {}

DefaultMixerAudioObserver::~DefaultMixerAudioObserver() = default;

std::shared_ptr<AudioEngineObserver> DefaultMixerAudioObserver::next() const {
  return impl_->state.get(&MixerState::next);
}

void DefaultMixerAudioObserver::setNext(std::shared_ptr<AudioEngineObserver> next) {
  impl_->state.mutate([&](MixerState& s) { s.next = std::move(next); });
}

int DefaultMixerAudioObserver::engineDidCreate(AudioEngine* engine) {
  // Without an engine there is nothing to attach to, but the rest of the chain is told all the
  // same.
  if (engine != nullptr) {
    // The casts give the list a single element type; the four nodes have two different classes.
    for (const std::shared_ptr<AudioNode>& node :
         {std::shared_ptr<AudioNode>(appNode_), std::shared_ptr<AudioNode>(appMixerNode_),
          std::shared_ptr<AudioNode>(micNode_), std::shared_ptr<AudioNode>(micMixerNode_)}) {
      if (!engine->attach(node)) ZT_LOG_OBJ(LogLevel::warning, logType, "Node belongs to another engine");
    }
  }
  const auto following = next();
  return following ? following->engineDidCreate(engine) : 0;
}

int DefaultMixerAudioObserver::engineWillConnectInput(AudioEngine* engine, AudioNode* src, AudioNode* dst,
                                                      const AudioFormat& format, const AudioEngineContext& context) {
  std::shared_ptr<AudioMixerNode> mainMixer;
  if (const auto found = context.find(audioEngineInputMixerNodeKey); found != context.end()) {
    // The pointer form of any_cast yields null on a type mismatch where the value form would
    // throw. The entry must hold exactly a shared_ptr<AudioMixerNode>; a pointer to a base class
    // does not match.
    if (const auto* mixer = std::any_cast<std::shared_ptr<AudioMixerNode>>(&found->second)) mainMixer = *mixer;
  }
  // Without the main mixer no node is wired and the recorded state stays as it was; the call still
  // goes down the chain.
  if (engine != nullptr && mainMixer) {
    ZT_LOG_OBJ(LogLevel::debug, logType, "Connecting app -> appMixer -> mainMixer");
    connectOrWarn(*engine, appNode_, appMixerNode_, format, "app -> appMixer");
    connectOrWarn(*engine, appMixerNode_, mainMixer, format, "appMixer -> mainMixer");
    // There may be no device source; the microphone mixer is then fed by its player alone.
    if (src != nullptr) {
      ZT_LOG_OBJ(LogLevel::debug, logType, "Connecting src (device) to micMixer -> mainMixer");
      // connect takes a shared_ptr, and this recovers one from the raw pointer. If no shared_ptr
      // owns the node the result is null, where shared_from_this would throw.
      connectOrWarn(*engine, src->weak_from_this().lock(), micMixerNode_, format, "src -> micMixer");
    }
    ZT_LOG_OBJ(LogLevel::debug, logType, "Connecting micAudio (player) to micMixer -> mainMixer");
    connectOrWarn(*engine, micNode_, micMixerNode_, format, "micAudio -> micMixer");
    connectOrWarn(*engine, micMixerNode_, mainMixer, format, "micMixer -> mainMixer");
    // Format and flag change together, so the snapshot taken in enqueueAppAudio never sees the
    // flag of this connection without its format.
    impl_->state.mutate([&](MixerState& s) {
      s.engineFormat = format;
      s.isConnected = true;
    });
  }
  const auto following = next();
  return following ? following->engineWillConnectInput(engine, src, dst, format, context) : 0;
}

// Runs the chain before detaching, so that the later observers still find these nodes on the
// engine.
int DefaultMixerAudioObserver::engineWillRelease(AudioEngine* engine) {
  const auto following = next();
  const int result = following ? following->engineWillRelease(engine) : 0;
  if (engine != nullptr) {
    engine->detach(appNode_);
    engine->detach(appMixerNode_);
    engine->detach(micNode_);
    engine->detach(micMixerNode_);
  }
  return result;
}

float DefaultMixerAudioObserver::appVolume() const { return appMixerNode_->outputVolume(); }
void DefaultMixerAudioObserver::setAppVolume(float volume) { appMixerNode_->setOutputVolume(volume); }
// The microphone mixer receives both the device source and the microphone player, so this one
// volume covers the two.
float DefaultMixerAudioObserver::micVolume() const { return micMixerNode_->outputVolume(); }
void DefaultMixerAudioObserver::setMicVolume(float volume) { micMixerNode_->setOutputVolume(volume); }

// Returning early because nothing is connected or the engine is not running does not count as a
// drop; only the two cases that call logDrop do.
void DefaultMixerAudioObserver::enqueueAppAudio(const AudioPCMBuffer& buffer) {
  std::lock_guard serial(impl_->appAudioMutex);
  // One snapshot serves the whole call, so the conversion and the limit use the same engine format
  // even if the input is reconnected meanwhile.
  const MixerState state = impl_->state.copy();
  if (!state.isConnected || !state.engineFormat) return;
  const auto engine = appNode_->engine();
  if (!engine || !engine->isRunning()) return;

  auto converter = state.appAudioConverter;
  // Consecutive buffers of one format share a converter; a change of input format builds a new
  // one.
  if (!converter || converter->inputFormat() != buffer.format()) {
    converter = AudioConverter::create(buffer.format(), *state.engineFormat, appAudioConverterCapacity);
    if (!converter) {
      // The totals are read in the same mutation that raises them, so the log line includes
      // exactly this drop.
      const auto drops = impl_->state.mutate([](MixerState& s) {
        ++s.drops.unconvertible;
        return s.drops;
      });
      impl_->logDrop(drops, "no converter to the engine's format");
      return;
    }
    impl_->state.mutate([&](MixerState& s) { s.appAudioConverter = converter; });
  }
  converter->convert(buffer);
  // The converter reuses its output buffer for the next conversion.
  auto copy = copySegment(*converter->outputBuffer());
  if (!copy || copy->frameLength() == 0) return;

  // Always take a buffer into an empty queue, whatever its length: the
  // bound is on what waits, not on what one buffer holds.
  const auto limit = static_cast<std::uint64_t>(state.engineFormat->sampleRate() *
                                                std::chrono::duration<double>(appAudioQueueLimit).count());
  const auto queued = appNode_->queuedFrameCount();
  // With a limit of 4800 frames, 4320 waiting plus 480 new ones make 4800 and are taken, while
  // 4500 plus 480 make 4980 and are not. The new buffer is the one given up; what is already
  // queued still plays.
  if (queued > 0 && queued + copy->frameLength() > limit) {
    const auto drops = impl_->state.mutate([](MixerState& s) {
      ++s.drops.overQueueLimit;
      return s.drops;
    });
    impl_->logDrop(drops, "the app player already holds " + std::to_string(appAudioQueueLimit.count()) + " ms");
    return;
  }
  if (!appNode_->scheduleBuffer(std::move(copy))) return;
  // Comes after scheduling, so that the player starts with a buffer waiting; a refused buffer does
  // not start it.
  if (!appNode_->isPlaying()) appNode_->play();
}

DefaultMixerAudioObserver::AppAudioDrops DefaultMixerAudioObserver::appAudioDrops() const {
  return impl_->state.get(&MixerState::drops);
}

bool DefaultMixerAudioObserver::isConnected() const { return impl_->state.get(&MixerState::isConnected); }

std::optional<AudioFormat> DefaultMixerAudioObserver::engineFormat() const {
  return impl_->state.get(&MixerState::engineFormat);
}

std::shared_ptr<AudioConverter> DefaultMixerAudioObserver::appAudioConverter() const {
  return impl_->state.get(&MixerState::appAudioConverter);
}

}  // namespace zentrel

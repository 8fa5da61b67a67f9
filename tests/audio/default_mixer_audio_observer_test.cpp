/*
 * Drives a DefaultMixerAudioObserver through the engine's events and checks the audio graph,
 * volumes and app audio handling that result. The mixer attaches its nodes on engineDidCreate and
 * wires them on engineWillConnectInput. After that, buffers given to enqueueAppAudio are converted
 * to the engine format, queued on the app node and mixed with the microphone when renderInput
 * pulls frames. App audio is accepted only while the engine is connected and running, which is
 * what the fixture's connect() sets up. Buffers that can't be converted or would overfill the
 * queue are dropped whole and counted.
 */
#include <zentrel/default_mixer_audio_observer.h>

#include "audio/pcm_test_buffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

using test::makePcmBuffer;
using test::pcmFormat;
using F = AudioCommonFormat;

// Answers `answer` to the events the mixer forwards, noting whether the
// mixer's nodes were attached at that moment.
class NextObserver : public AudioEngineObserver {
 public:
  NextObserver(int answer, std::shared_ptr<AudioNode> watched) : answer_(answer), watched_(std::move(watched)) {}
  std::shared_ptr<AudioEngineObserver> next() const override { return nullptr; }
  void setNext(std::shared_ptr<AudioEngineObserver>) override {}
  int engineDidCreate(AudioEngine*) override { return note("didCreate"); }
  int engineWillConnectInput(AudioEngine*, AudioNode*, AudioNode*, const AudioFormat&,
                             const AudioEngineContext&) override {
    return note("willConnectInput");
  }
  int engineWillRelease(AudioEngine*) override { return note("willRelease"); }
  std::vector<std::string> events;

 private:
  int note(const char* event) {
    // The watched node's engine is read at the moment of the call, so the recorded string pins
    // down the order of the mixer's own work and the forwarding: "didCreate attached" can only
    // appear if the node was attached before this observer was told.
    events.push_back(std::string(event) + (watched_->engine() ? " attached" : " detached"));
    return answer_;
  }
  int answer_;
  std::shared_ptr<AudioNode> watched_;
};

class DefaultMixerAudioObserverTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: engine needs engineFormat, and context needs the
  // engine's input mixer, so these lines can't be reordered.
  const AudioFormat engineFormat = pcmFormat(F::pcmFormatFloat32, 48000, 1, false);
  const std::shared_ptr<AudioEngine> engine = AudioEngine::create(engineFormat);
  const std::shared_ptr<DefaultMixerAudioObserver> mixer = DefaultMixerAudioObserver::create();
  const AudioEngineContext context{{audioEngineInputMixerNodeKey, engine->inputMixerNode()}};

  // Created, wired with the microphone, running.
  void connect() {
    mixer->engineDidCreate(engine.get());
    mixer->engineWillConnectInput(engine.get(), engine->inputNode().get(), nullptr, engineFormat, context);
    engine->setRunning(true);
  }

  // `frames` frames of 16-bit stereo at 48 kHz, every sample `value`.
  std::shared_ptr<AudioPCMBuffer> appAudio(std::size_t frames, double value = 16384) {
    return makePcmBuffer(pcmFormat(F::pcmFormatInt16, 48000, 2, true),
                         {std::vector<double>(frames, value), std::vector<double>(frames, value)});
  }
};

TEST_F(DefaultMixerAudioObserverTest, ConnectsTheAppAndMicrophonePathsIntoTheInputMixer) {
  struct Case {
    const char* name;
    bool withMicrophone;
    bool withKey;
  };
  const Case cases[] = {{"microphone and key", true, true},
                        {"no microphone", false, true},
                        {"no input mixer in the context", true, false},
                        {"the key holding something else", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = AudioEngine::create(engineFormat);
    const auto m = DefaultMixerAudioObserver::create();
    AudioEngineContext ctx;
    if (c.withKey) ctx[audioEngineInputMixerNodeKey] = e->inputMixerNode();
    // An int under the right key gives a context entry of the wrong type. The mixer has to treat
    // it like a missing key, which is why this case has withKey false.
    if (std::string(c.name) == "the key holding something else") ctx[audioEngineInputMixerNodeKey] = 42;
    // The answer 4 differs from the 0 given when there is no next observer, so getting it back
    // proves that the mixer returns the next observer's result.
    auto next = std::make_shared<NextObserver>(4, m->appNode());
    m->setNext(next);

    EXPECT_EQ(m->engineDidCreate(e.get()), 4);
    for (const std::shared_ptr<AudioNode>& n : {std::shared_ptr<AudioNode>(m->appNode()),
                                                std::shared_ptr<AudioNode>(m->appMixerNode()),
                                                std::shared_ptr<AudioNode>(m->micNode()),
                                                std::shared_ptr<AudioNode>(m->micMixerNode())}) {
      EXPECT_EQ(n->engine(), e);
    }
    EXPECT_EQ(m->engineWillConnectInput(e.get(), c.withMicrophone ? e->inputNode().get() : nullptr, nullptr,
                                        engineFormat, ctx),
              4);

    // Only a usable input mixer in the context decides whether anything is connected. A missing
    // microphone removes just the link from inputNode to micMixerNode; the app path and micNode
    // are wired all the same.
    const bool wired = c.withKey;
    EXPECT_EQ(m->isConnected(), wired);
    EXPECT_EQ(m->engineFormat().has_value(), wired);
    EXPECT_EQ(e->destination(m->appNode()), wired ? m->appMixerNode() : nullptr);
    EXPECT_EQ(e->destination(m->appMixerNode()), wired ? e->inputMixerNode() : nullptr);
    EXPECT_EQ(e->destination(m->micNode()), wired ? m->micMixerNode() : nullptr);
    EXPECT_EQ(e->destination(m->micMixerNode()), wired ? e->inputMixerNode() : nullptr);
    EXPECT_EQ(e->destination(e->inputNode()), wired && c.withMicrophone ? m->micMixerNode() : nullptr);

    // The next observer hears of the release before the nodes go.
    EXPECT_EQ(m->engineWillRelease(e.get()), 4);
    EXPECT_EQ(m->appNode()->engine(), nullptr);
    EXPECT_EQ(m->micMixerNode()->engine(), nullptr);
    EXPECT_FALSE(e->isConnected(e->inputNode()));
    EXPECT_EQ(m->isConnected(), wired);  // kept across the release
    EXPECT_EQ(next->events,
              (std::vector<std::string>{"didCreate attached", "willConnectInput attached", "willRelease attached"}));
  }
}

TEST_F(DefaultMixerAudioObserverTest, WithoutNextEventsAreAnsweredWithZero) {
  EXPECT_EQ(mixer->engineDidCreate(engine.get()), 0);
  EXPECT_EQ(mixer->engineWillConnectInput(engine.get(), nullptr, nullptr, engineFormat, context), 0);
  EXPECT_EQ(mixer->engineWillStart(engine.get(), true, true), 0);
  EXPECT_EQ(mixer->engineWillRelease(engine.get()), 0);
}

TEST_F(DefaultMixerAudioObserverTest, AppAudioIsConvertedAndMixedWithTheMicrophone) {
  connect();
  mixer->setAppVolume(0.5f);
  mixer->setMicVolume(0.25f);
  EXPECT_EQ(mixer->appVolume(), 0.5f);
  EXPECT_EQ(mixer->micVolume(), 0.25f);
  mixer->enqueueAppAudio(*appAudio(480));  // 0.5 in float
  EXPECT_TRUE(mixer->appNode()->isPlaying());
  EXPECT_EQ(mixer->appNode()->queuedFrameCount(), 480u);

  const auto out = engine->renderInput({std::vector<float>(480, 0.8f)}, 480);
  // The app's share 0.5 * 0.5 = 0.25 and the microphone's 0.8 * 0.25 = 0.2 add up to 0.45. Both
  // app channels hold 0.5 and the engine is mono, so a downmix that summed them would give 0.7
  // instead.
  EXPECT_FLOAT_EQ(out[0][0], 0.5f * 0.5f + 0.8f * 0.25f);
  EXPECT_FLOAT_EQ(out[0][479], 0.5f * 0.5f + 0.8f * 0.25f);
  // The first render used up the 480 queued frames, so this one holds the microphone alone, at
  // 0.2.
  EXPECT_FLOAT_EQ(engine->renderInput({std::vector<float>(480, 0.8f)}, 480)[0][0], 0.8f * 0.25f);
}

TEST_F(DefaultMixerAudioObserverTest, AppAudioIsDroppedQuietlyUntilTheEngineRuns) {
  const auto buffer = appAudio(480);
  mixer->enqueueAppAudio(*buffer);  // not connected
  mixer->engineDidCreate(engine.get());
  mixer->engineWillConnectInput(engine.get(), nullptr, nullptr, engineFormat, context);
  mixer->enqueueAppAudio(*buffer);  // not running
  engine->setRunning(true);
  mixer->engineWillRelease(engine.get());
  mixer->enqueueAppAudio(*buffer);  // the node has no engine
  // A null converter shows that each buffer was turned away before any conversion. The untouched
  // counters show that these drops are not counted, unlike conversion failures and queue overflow.
  EXPECT_EQ(mixer->appAudioConverter(), nullptr);
  EXPECT_EQ(mixer->appNode()->queuedFrameCount(), 0u);
  EXPECT_EQ(mixer->appAudioDrops(), DefaultMixerAudioObserver::AppAudioDrops{});
}

TEST_F(DefaultMixerAudioObserverTest, TheConverterIsKeptForTheSameFormatAndReplacedForAnother) {
  connect();
  mixer->enqueueAppAudio(*appAudio(10));
  const auto first = mixer->appAudioConverter();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->outputFormat(), engineFormat);
  EXPECT_EQ(first->outputBuffer()->frameCapacity(), DefaultMixerAudioObserver::appAudioConverterCapacity);
  mixer->enqueueAppAudio(*appAudio(10));
  EXPECT_EQ(mixer->appAudioConverter(), first);

  // A new format: 24 kHz mono float, played at the engine's rate.
  mixer->enqueueAppAudio(*makePcmBuffer(pcmFormat(F::pcmFormatFloat32, 24000, 1, false), {{0.5, 0.5}}));
  const auto second = mixer->appAudioConverter();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->inputFormat(), pcmFormat(F::pcmFormatFloat32, 24000, 1, false));
  // Two frames at 24 kHz become 2 * 48000 / 24000 = 4 at the engine's rate, and the buffers queued
  // through the first converter remain, for 24 in all.
  EXPECT_EQ(mixer->appNode()->queuedFrameCount(), 10u + 10u + 4u);

  // The copy scheduled is not the converter's reused buffer.
  const auto out = engine->renderInput({}, 24);
  EXPECT_FLOAT_EQ(out[0][0], 0.5f);
  EXPECT_FLOAT_EQ(out[0][23], 0.5f);
}

TEST_F(DefaultMixerAudioObserverTest, AppAudioWithoutAConverterIsDroppedAndCounted) {
  connect();
  // Packed 24-bit stereo: 3 bytes a sample and 6 a frame. AudioFormat accepts this layout, but
  // there is no conversion from it to the engine's float.
  AudioStreamBasicDescription packed24{48000, kAudioFormatLinearPCM,
                                       kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 6, 1, 6, 2, 24};
  const auto format = AudioFormat::fromStreamDescription(packed24);
  ASSERT_TRUE(format.has_value());
  const auto buffer = AudioPCMBuffer::create(*format, 10);
  buffer->setFrameLength(10);
  mixer->enqueueAppAudio(*buffer);
  mixer->enqueueAppAudio(*buffer);
  // The first counter is overQueueLimit, the second counts buffers that couldn't be converted.
  // Each attempt counts, so the same buffer sent twice gives 2.
  EXPECT_EQ(mixer->appAudioDrops(), (DefaultMixerAudioObserver::AppAudioDrops{0, 2}));
  EXPECT_EQ(mixer->appNode()->queuedFrameCount(), 0u);
}

TEST_F(DefaultMixerAudioObserverTest, AppAudioQueuedBeyondTheLimitIsDroppedAndCounted) {
  connect();
  // 200 ms at 48 kHz is 9600 frames: twenty 10 ms buffers fit, five do not.
  for (int i = 0; i < 25; ++i) mixer->enqueueAppAudio(*appAudio(480));
  // The buffer that brings the queue to exactly 9600 is still accepted; the 21st is the first
  // refused, as it would make 10080.
  EXPECT_EQ(mixer->appNode()->queuedFrameCount(), 9600u);
  EXPECT_EQ(mixer->appAudioDrops(), (DefaultMixerAudioObserver::AppAudioDrops{5, 0}));

  // Once the engine has played some, there is room again.
  engine->renderInput({}, 480);
  // With 480 frames played the queue holds 9120, so the first of these fills it to 9600 again and
  // the second is dropped, raising the count from 5 to 6.
  mixer->enqueueAppAudio(*appAudio(480));
  mixer->enqueueAppAudio(*appAudio(480));
  EXPECT_EQ(mixer->appNode()->queuedFrameCount(), 9600u);
  EXPECT_EQ(mixer->appAudioDrops().overQueueLimit, 6u);
}

TEST_F(DefaultMixerAudioObserverTest, AppAudioArrivesWhileTheEngineRenders) {
  connect();
  constexpr int buffers = 300;
  // Atomic because the renderer adds to it on its own thread; the final sum is taken after the
  // join, when no other thread touches the queue or the counters.
  std::atomic<std::uint64_t> rendered{0};
  std::thread renderer([&] {
    for (int i = 0; i < buffers; ++i) {
      const auto out = engine->renderInput({}, 480);
      // Each app sample is nonzero, an empty queue renders 0.0 and no microphone is given, so
      // counting nonzero samples counts the app frames played.
      for (float sample : out[0]) rendered += sample != 0.0f ? 1 : 0;
    }
  });
  // Both loops run the same number of times but without any pacing: the renderer may find the
  // queue empty, or fall behind until buffers hit the limit. Only the sum is fixed, at 300 * 480 =
  // 144000 frames.
  for (int i = 0; i < buffers; ++i) mixer->enqueueAppAudio(*appAudio(480));
  renderer.join();
  // Every frame was either played, is still queued, or was dropped as a whole buffer.
  EXPECT_EQ(rendered + mixer->appNode()->queuedFrameCount() + mixer->appAudioDrops().overQueueLimit * 480,
            static_cast<std::uint64_t>(buffers) * 480);
}

}  // namespace
}  // namespace zentrel

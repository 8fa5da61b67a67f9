/*
 * Builds small audio graphs and renders them by hand, block by block, without a sound device.
 * Nodes are attached to the engine, connected towards a mixer and given buffers; `renderInput` or
 * `renderOutput` then pulls a number of frames through the graph and returns one vector of samples
 * per channel. The tests compare those samples and the players' remaining queue. The fixture makes
 * a new engine for each test, so no graph carries over.
 */
#include <zentrel/audio_engine.h>

#include "audio/pcm_test_buffers.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentrel {
namespace {

using test::makePcmBuffer;
using test::pcmFormat;
using F = AudioCommonFormat;

class AudioEngineTest : public ::testing::Test {
 protected:
  // Shared by the engine, the connections and the buffers, because a connection or buffer in
  // another format is refused. It must stay declared before `engine`, which is created from it.
  const AudioFormat format = pcmFormat(F::pcmFormatFloat32, 48000, 2, false);
  const std::shared_ptr<AudioEngine> engine = AudioEngine::create(format);

  // A player connected into `mixer` and playing.
  std::shared_ptr<AudioPlayerNode> playerInto(const std::shared_ptr<AudioMixerNode>& mixer) {
    auto player = AudioPlayerNode::create();
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
    // cannot be used in a function that returns one. Attaching comes first: connecting a node that
    // is not attached fails.
    EXPECT_TRUE(engine->attach(player));
    EXPECT_TRUE(engine->connect(player, mixer, format));
    player->play();
    return player;
  }

  std::shared_ptr<AudioPCMBuffer> buffer(std::vector<double> left, std::vector<double> right) {
    return makePcmBuffer(format, {std::move(left), std::move(right)});
  }
};

TEST_F(AudioEngineTest, MixersSumTheirInputsTimesTheirVolume) {
  auto mixer = AudioMixerNode::create();
  ASSERT_TRUE(engine->attach(mixer));
  ASSERT_TRUE(engine->connect(mixer, engine->inputMixerNode(), format));
  // The microphone goes straight into the input mixer, past `mixer`, so the volume of `mixer` must
  // not touch it.
  ASSERT_TRUE(engine->connect(engine->inputNode(), engine->inputMixerNode(), format));
  auto a = playerInto(mixer);
  auto b = playerInto(mixer);
  ASSERT_TRUE(a->scheduleBuffer(buffer({0.5, 0.25}, {1, 0})));
  ASSERT_TRUE(b->scheduleBuffer(buffer({0.25, 0.25}, {-1, 0.5})));
  mixer->setOutputVolume(0.5f);

  // The microphone's block passes through the input mixer beside them.
  const auto out = engine->renderInput({{0.1f, 0.2f}, {0.0f, 0.0f}}, 2);
  ASSERT_EQ(out.size(), 2u);
  // Left frame 0 is 0.1 + 0.75 × 0.5 = 0.475. On the right the players' 1 and -1 cancel out in
  // frame 0, and frame 1 is 0.5 × 0.5 = 0.25.
  EXPECT_FLOAT_EQ(out[0][0], 0.1f + (0.5f + 0.25f) * 0.5f);
  EXPECT_FLOAT_EQ(out[0][1], 0.2f + (0.25f + 0.25f) * 0.5f);
  EXPECT_FLOAT_EQ(out[1][0], 0.0f);
  EXPECT_FLOAT_EQ(out[1][1], 0.25f);

  // Volumes nest; players advance even at volume 0.
  engine->inputMixerNode()->setOutputVolume(0.0f);
  ASSERT_TRUE(a->scheduleBuffer(buffer({1}, {1})));
  EXPECT_FLOAT_EQ(engine->renderInput({}, 1)[0][0], 0.0f);
  // The queue count is the proof that the silent frame was consumed. The next buffer holds the
  // same value, so its sample could not tell an old frame from a new one.
  EXPECT_EQ(a->queuedFrameCount(), 0u);
  engine->inputMixerNode()->setOutputVolume(2.0f);
  ASSERT_TRUE(a->scheduleBuffer(buffer({1}, {1})));
  EXPECT_FLOAT_EQ(engine->renderInput({}, 1)[1][0], 1.0f);  // 1 × 0.5 × 2
}

// The buffers end at frames 3 and 8, the blocks at 4, 8 and 12, so the first block must join two
// buffers. The empty buffer adds no frames and must not stop what follows it.
TEST_F(AudioEngineTest, APlayerPlaysItsBuffersInOrderAcrossBlocks) {
  auto player = playerInto(engine->inputMixerNode());
  ASSERT_TRUE(player->scheduleBuffer(buffer({1, 2, 3}, {-1, -2, -3})));
  ASSERT_TRUE(player->scheduleBuffer(buffer({4, 5, 6, 7, 8}, {-4, -5, -6, -7, -8})));
  ASSERT_TRUE(player->scheduleBuffer(buffer({}, {})));
  ASSERT_TRUE(player->scheduleBuffer(buffer({9, 10}, {-9, -10})));
  EXPECT_EQ(player->queuedFrameCount(), 10u);

  std::vector<float> left, right;
  for (int block = 0; block < 3; ++block) {
    const auto out = engine->renderInput({}, 4);
    left.insert(left.end(), out[0].begin(), out[0].end());
    right.insert(right.end(), out[1].begin(), out[1].end());
    // Ten queued frames leave 6, then 2. The third block asks for four and finds two, so the count
    // ends at 0, where the formula would give -2, and the rest of the block is silence.
    EXPECT_EQ(player->queuedFrameCount(), static_cast<std::uint64_t>(block < 2 ? 6 - 4 * block : 0));
  }
  EXPECT_EQ(left, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));
  EXPECT_EQ(right, (std::vector<float>{-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, 0, 0}));
}

TEST_F(AudioEngineTest, AStoppedOrPausedPlayerIsSilent) {
  auto player = playerInto(engine->inputMixerNode());
  ASSERT_TRUE(player->scheduleBuffer(buffer({1, 2}, {1, 2})));
  player->stop();
  EXPECT_FALSE(player->isPlaying());
  // Stopping throws the queue away, so the frames 1 and 2 are not heard after the later `play`.
  EXPECT_EQ(player->queuedFrameCount(), 0u);
  EXPECT_EQ(engine->renderInput({}, 2)[0], (std::vector<float>{0, 0}));

  // Scheduled but not playing: nothing plays and nothing is consumed.
  ASSERT_TRUE(player->scheduleBuffer(buffer({3, 4}, {3, 4})));
  EXPECT_EQ(engine->renderInput({}, 2)[0], (std::vector<float>{0, 0}));
  // Playback starts with the frames that waited, 3 and 4, although a block was rendered in
  // between.
  player->play();
  EXPECT_EQ(engine->renderInput({}, 2)[0], (std::vector<float>{3, 4}));
}

TEST_F(AudioEngineTest, SchedulingWantsAConnectionInItsFormat) {
  auto player = AudioPlayerNode::create();
  EXPECT_FALSE(player->scheduleBuffer(buffer({1}, {1})));  // not connected
  ASSERT_TRUE(engine->attach(player));
  ASSERT_TRUE(engine->connect(player, engine->inputMixerNode(), format));
  // The same rate, channels and layout, but int16 samples: that difference is enough for a
  // refusal.
  EXPECT_FALSE(player->scheduleBuffer(makePcmBuffer(pcmFormat(F::pcmFormatInt16, 48000, 2, false), {{1}, {1}})));
  EXPECT_FALSE(player->scheduleBuffer(nullptr));
  EXPECT_TRUE(player->scheduleBuffer(buffer({1}, {1})));
}

TEST_F(AudioEngineTest, ConnectRefusesWhatTheGraphCannotRender) {
  auto a = AudioMixerNode::create();
  auto b = AudioMixerNode::create();
  auto player = AudioPlayerNode::create();
  auto stranger = AudioMixerNode::create();
  // The explicit casts give the braced list a single element type; mixers and players mixed in one
  // list would not compile.
  for (const std::shared_ptr<AudioNode>& n : {std::shared_ptr<AudioNode>(a), std::shared_ptr<AudioNode>(b),
                                              std::shared_ptr<AudioNode>(player)}) {
    ASSERT_TRUE(engine->attach(n));
  }
  // With a already feeding b, the first row's connection from b to a would close a cycle.
  ASSERT_TRUE(engine->connect(a, b, format));
  struct Case {
    const char* name;
    std::shared_ptr<AudioNode> source, destination;
    AudioFormat format;
  };
  const Case cases[] = {
      {"a loop", b, a, format},
      {"into itself", a, a, format},
      {"into a player", a, player, format},
      {"into the input node", a, engine->inputNode(), format},
      {"from a node not attached", stranger, b, format},
      {"into a node not attached", player, stranger, format},
      {"in another format", player, b, pcmFormat(F::pcmFormatFloat32, 16000, 2, false)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(engine->connect(c.source, c.destination, c.format)) << c.name;
  }
  // The refused calls must leave the graph as it was: a still feeds b. `isConnected` asks about a
  // node's own output, so b, which feeds nothing, is not connected.
  EXPECT_EQ(engine->destination(a), b);
  EXPECT_FALSE(engine->isConnected(b));

  // Connecting again moves the source.
  ASSERT_TRUE(engine->connect(a, engine->outputMixerNode(), format));
  EXPECT_EQ(engine->destination(a), engine->outputMixerNode());
}

TEST_F(AudioEngineTest, DetachTakesTheNodeOutWithItsConnectionsButKeepsItsBuffers) {
  auto mixer = AudioMixerNode::create();
  ASSERT_TRUE(engine->attach(mixer));
  ASSERT_TRUE(engine->connect(mixer, engine->inputMixerNode(), format));
  auto player = playerInto(mixer);
  ASSERT_TRUE(player->scheduleBuffer(buffer({1, 2}, {1, 2})));

  engine->detach(mixer);
  EXPECT_EQ(mixer->engine(), nullptr);
  EXPECT_FALSE(engine->isConnected(mixer));
  // Detaching the mixer cuts what fed it as well, but the player itself stays attached to the
  // engine.
  EXPECT_FALSE(engine->isConnected(player));  // it fed the detached mixer
  EXPECT_EQ(player->engine(), engine);
  EXPECT_EQ(engine->renderInput({}, 2)[0], (std::vector<float>{0, 0}));

  engine->detach(player);
  // Both frames are still queued: the render above could not reach the player, and detaching does
  // not clear its queue.
  EXPECT_EQ(player->queuedFrameCount(), 2u);
  // The engine's own nodes stay whatever is asked.
  engine->detach(engine->inputMixerNode());
  EXPECT_EQ(engine->inputMixerNode()->engine(), engine);

  // A node belongs to one engine at a time.
  const auto other = AudioEngine::create(format);
  // Works because the player was detached first. While it belongs to `other` the first engine
  // refuses it, yet attaching it again to the engine it is already in succeeds.
  ASSERT_TRUE(other->attach(player));
  EXPECT_FALSE(engine->attach(player));
  EXPECT_TRUE(other->attach(player));
}

TEST_F(AudioEngineTest, RenderOutputGivesWhatFeedsTheOutputNode) {
  // The player feeds the output mixer, and this connection carries its sound on to the output node
  // that `renderOutput` pulls from.
  ASSERT_TRUE(engine->connect(engine->outputMixerNode(), engine->outputNode(), format));
  auto player = playerInto(engine->outputMixerNode());
  ASSERT_TRUE(player->scheduleBuffer(buffer({0.5, 0.25}, {0, 1})));
  const auto out = engine->renderOutput(2);
  EXPECT_EQ(out[0], (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(out[1], (std::vector<float>{0.0f, 1.0f}));
  // The input side never pulls the output side.
  EXPECT_EQ(engine->renderInput({}, 2)[0], (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace zentrel

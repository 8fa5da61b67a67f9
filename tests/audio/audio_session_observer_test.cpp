/*
 * Drives the default session observer with engine callbacks and checks what it does to the audio
 * session and to the next observer in the chain. On enable the session is configured and activated
 * first and the call is forwarded only if that worked; on disable the call is forwarded first and
 * the session adjusted afterwards. A recording observer placed next in the chain shares the
 * session and takes a snapshot of it when called, which makes that order visible. The remaining
 * tests cover the configuration values, the session's lock and activation count, and the linking
 * of observer chains.
 */
#include <zentrel/default_audio_session_observer.h>

#include "audio/audio_engine_observer_chain.h"
#include "audio/audio_module_codes.h"
#include "common/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace zentrel {
namespace {

using Config = AudioSessionConfiguration;

TEST(AudioSessionConfigurationTest, PresetsAndDescription) {
  struct Case {
    const Config& preset;
    const char* description;
  };
  const Case cases[] = {
      {Config::soloAmbient(), "AudioSessionConfiguration(category: SoloAmbient, categoryOptions: 0, mode: Default)"},
      {Config::playback(), "AudioSessionConfiguration(category: Playback, categoryOptions: 1, mode: SpokenAudio)"},
      {Config::playAndRecordSpeaker(),
       "AudioSessionConfiguration(category: PlayAndRecord, categoryOptions: 101, mode: VideoChat)"},
      {Config::playAndRecordReceiver(),
       "AudioSessionConfiguration(category: PlayAndRecord, categoryOptions: 101, mode: VoiceChat)"},
  };
  // The two play-and-record presets share category and options and differ only in mode. If
  // equality and hash both ignored the mode, the set would end with 3 entries.
  std::unordered_set<Config> distinct;
  for (const auto& c : cases) {
    EXPECT_EQ(c.preset.description(), c.description);
    distinct.insert(c.preset);
  }
  EXPECT_EQ(distinct.size(), 4u);
}

TEST(AudioSessionConfigurationTest, CopyWithReplacesOnlyWhatIsGiven) {
  const Config& base = Config::playAndRecordSpeaker();
  const Config same = base.copyWith();
  EXPECT_EQ(same, base);
  // Equal configurations must hash alike, or the unordered set above could hold the same value
  // twice.
  EXPECT_EQ(std::hash<Config>{}(same), std::hash<Config>{}(base));

  // An empty argument keeps the field. The speaker and receiver presets differ only in mode, so
  // replacing the mode alone turns one into the other.
  EXPECT_EQ(base.copyWith({}, {}, std::string(audio_session_mode::voiceChat)), Config::playAndRecordReceiver());
  // A given zero has to be told apart from an absent value: the options become 0 here instead of
  // staying 101, while the empty mode argument keeps VideoChat.
  const Config changed = base.copyWith("Record", ValueOrAbsent<std::uint32_t>::value(0u), {});
  EXPECT_EQ(changed, Config("Record", 0, "VideoChat"));
  EXPECT_NE(changed, base);
  EXPECT_NE(base.copyWith(ValueOrAbsent<std::string>::absent(), 1u), base);
}

TEST(AudioSessionTest, ChangesNeedTheLockAndCanBeMadeToFail) {
  const auto session = AudioSession::create();
  EXPECT_THROW(session->setActive(true), AudioSessionError);
  // Releasing a lock that is not held answers false and does not throw, unlike a change made
  // without the lock.
  EXPECT_FALSE(session->unlockForConfiguration());

  session->lockForConfiguration();
  session->setConfiguration(Config::playback(), true);
  EXPECT_TRUE(session->isActive());
  // Makes deactivation throw with this text; passing nullopt for the same operation clears it
  // again.
  session->setFailure(AudioSession::Operation::deactivate, "busy");
  try {
    session->setActive(false);
    ADD_FAILURE() << "deactivation did not fail";
  } catch (const AudioSessionError& error) {
    EXPECT_STREQ(error.what(), "busy");
  }
  // The refused deactivation gave nothing back, so the one activation is still counted.
  EXPECT_EQ(session->activationCount(), 1);
  session->setFailure(AudioSession::Operation::deactivate, std::nullopt);
  session->setActive(false);
  EXPECT_FALSE(session->isActive());

  // A failed activation keeps the configuration it was given.
  session->setFailure(AudioSession::Operation::activate, "denied");
  EXPECT_THROW(session->setConfiguration(Config::playAndRecordSpeaker(), true), AudioSessionError);
  EXPECT_EQ(session->configuration(), Config::playAndRecordSpeaker());
  EXPECT_FALSE(session->isActive());
  // The answer true shows that the lock survived the exception. A failed change does not release
  // it, so the caller has to unlock on the error path too.
  EXPECT_TRUE(session->unlockForConfiguration());
  EXPECT_FALSE(session->isLockedForConfiguration());
}

// The next observer in the chain: records what reached it and what the
// session looked like at that moment.
class RecordingObserver : public AudioEngineObserver {
 public:
  struct Call {
    std::string operation;
    bool playout, recording;
    bool sessionActive;
    // The session's configuration count when the call arrived. If the count is higher after the
    // event, the session was configured after this observer ran.
    std::uint64_t configurations;
  };

  // The result is what the enable and disable calls answer. A distinctive number such as 5 or 9
  // shows that the observer under test passes on the answer of the next one and does not make up
  // its own.
  explicit RecordingObserver(std::shared_ptr<AudioSession> session = nullptr, int result = 0)
      : session_(std::move(session)), result_(result) {}

  std::shared_ptr<AudioEngineObserver> next() const override { return next_; }
  void setNext(std::shared_ptr<AudioEngineObserver> next) override { next_ = std::move(next); }

  // Answers without calling the next observer, so the chain stops here for this operation.
  int engineWillEnable(AudioEngine*, bool playout, bool recording) override {
    return record("willEnable", playout, recording);
  }
  int engineWillStart(AudioEngine* engine, bool playout, bool recording) override {
    record("willStart", playout, recording);
    // The base class forwards to next(). The value from record is dropped, so result_ has no
    // influence on this answer.
    return AudioEngineObserver::engineWillStart(engine, playout, recording);
  }
  int engineDidDisable(AudioEngine*, bool playout, bool recording) override {
    return record("didDisable", playout, recording);
  }

  std::vector<Call> calls;

 private:
  int record(const char* operation, bool playout, bool recording) {
    // The session is tested for null first because the chain tests create recorders without one;
    // their snapshots read as inactive with 0 configurations.
    calls.push_back({operation, playout, recording, session_ && session_->isActive(),
                     session_ ? session_->configurationCount() : 0});
    return result_;
  }
  std::shared_ptr<AudioSession> session_;
  int result_;
  std::shared_ptr<AudioEngineObserver> next_;
};

class DefaultAudioSessionObserverTest : public ::testing::Test {
 protected:
  AudioManagerState::CustomConfigureFunc customFunc;  // what the manager would hand out
  std::shared_ptr<AudioSession> session = AudioSession::create();
  std::shared_ptr<RecordingObserver> recorder = std::make_shared<RecordingObserver>(session, 5);
  // Members are initialised in the order they are declared, and makeObserver reads the session and
  // the recorder and assigns customFunc. This one therefore has to stay last.
  std::shared_ptr<DefaultAudioSessionObserver> observer = makeObserver({});

  // Wires up whatever session and recorder the fixture holds at that moment, so a test that
  // replaces them must do so before calling this.
  std::shared_ptr<DefaultAudioSessionObserver> makeObserver(AudioManagerState::CustomConfigureFunc func) {
    // The observer receives a function that reads customFunc when it is called, not a copy of the
    // value. That is why assigning customFunc later reaches an observer that already exists.
    auto made = DefaultAudioSessionObserver::create(session, [this] { return customFunc; });
    customFunc = std::move(func);
    made->setNext(recorder);
    return made;
  }
};

TEST_F(DefaultAudioSessionObserverTest, EnableChoosesTheCategoryByRecording) {
  struct Case {
    bool playout, recording;
    const Config& expected;
  };
  // The row with recording but no playout still expects the play-and-record preset: recording
  // alone decides the category.
  const Case cases[] = {
      {true, true, Config::playAndRecordSpeaker()},
      {false, true, Config::playAndRecordSpeaker()},
      {true, false, Config::playback()},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh set, since a session left active by the previous row would be
    // deactivated first and disturb the counts. The session comes before the recorder, which keeps
    // a pointer to it.
    session = AudioSession::create();
    recorder = std::make_shared<RecordingObserver>(session, 5);
    observer = makeObserver({});
    test::LogCapture log;
    EXPECT_EQ(observer->engineWillEnable(nullptr, c.playout, c.recording), 5);
    EXPECT_EQ(session->configuration(), c.expected);
    EXPECT_TRUE(session->isActive());
    EXPECT_TRUE(observer->isSessionActive());
    EXPECT_EQ(observer->isPlayoutEnabled(), c.playout);
    EXPECT_EQ(observer->isRecordingEnabled(), c.recording);
    ASSERT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(recorder->calls[0].playout, c.playout);
    EXPECT_EQ(recorder->calls[0].recording, c.recording);
    EXPECT_FALSE(session->isLockedForConfiguration());
    EXPECT_TRUE(log.contains("Configuring audio session..."));
    EXPECT_TRUE(log.contains("AudioSession activating category to: " + c.expected.category()));
    EXPECT_TRUE(log.contains("AudioSession activationCount: 1, webRTCSessionCount: 0"));
  }
}

TEST_F(DefaultAudioSessionObserverTest, AnActiveSessionIsDeactivatedBeforeTheSwitch) {
  // Leaves an active playback session with one activation, which the next enable has to give back
  // before it switches the category.
  ASSERT_EQ(observer->engineWillEnable(nullptr, true, false), 5);
  test::LogCapture log;
  ASSERT_EQ(observer->engineWillEnable(nullptr, true, true), 5);
  EXPECT_TRUE(log.contains("AudioSession deactivating due to category switch"));
  // One activation in force, not two: the first was taken back.
  EXPECT_EQ(session->activationCount(), 1);
  EXPECT_EQ(session->configuration(), Config::playAndRecordSpeaker());

  // A refused deactivation is logged and the switch goes on.
  session->setFailure(AudioSession::Operation::deactivate, "held by another app");
  EXPECT_EQ(observer->engineWillEnable(nullptr, true, false), 5);
  EXPECT_TRUE(log.contains("Failed to deactivate AudioSession with error: held by another app"));
  EXPECT_EQ(session->configuration(), Config::playback());
  // The refused deactivation left the earlier activation in force and the new one was added to it:
  // 1 + 1 = 2.
  EXPECT_EQ(session->activationCount(), 2);
}

TEST_F(DefaultAudioSessionObserverTest, FailedActivationAnswers4100AndStopsTheChain) {
  // Either step of the setup may fail, setting the category or activating the session, and both
  // must end in the same code and the same log text.
  for (const auto operation : {AudioSession::Operation::configure, AudioSession::Operation::activate}) {
    session->setFailure(operation, "no audio hardware");
    test::LogCapture log;
    EXPECT_EQ(observer->engineWillEnable(nullptr, true, true), audio::audioSessionFailureCode);
    EXPECT_TRUE(log.contains("AudioSession failed to configure with error: no audio hardware"));
    // A failed enable leaves no trace: the next observer is not told, and the flags stay false
    // although both were requested.
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_FALSE(observer->isSessionActive());
    EXPECT_FALSE(observer->isRecordingEnabled());
    EXPECT_FALSE(observer->isPlayoutEnabled());
    EXPECT_FALSE(session->isLockedForConfiguration());
    // Cleared so that the second pass meets only the activation failure; session, recorder and
    // observer are reused between the passes.
    session->setFailure(operation, std::nullopt);
  }
  // Follows the code one step further: what the observer answers to the engine comes out as a
  // session error once it is converted.
  const auto error = audio::errorFromModuleResult(audio::audioSessionFailureCode);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type(), ZentrelErrorType::audioSession);
}

TEST_F(DefaultAudioSessionObserverTest, DisableForwardsFirstThenAdjustsTheSession) {
  struct Case {
    const char* name;
    // What is still running after the disable, not what was switched off.
    bool playout, recording;
    const Config& expectedConfiguration;
    bool expectedActive;
    std::uint64_t newConfigurations;
  };
  // Every row starts with playout and recording both on. The category changes only when recording
  // has stopped and playout goes on; with neither left, the session is deactivated but keeps its
  // last configuration.
  const Case cases[] = {
      {"playout only switches to playback", true, false, Config::playback(), true, 1},
      {"nothing left deactivates", false, false, Config::playAndRecordSpeaker(), false, 0},
      {"recording left changes nothing", true, true, Config::playAndRecordSpeaker(), true, 0},
      {"recording alone changes nothing", false, true, Config::playAndRecordSpeaker(), true, 0},
  };
  for (const auto& c : cases) {
    session = AudioSession::create();
    recorder = std::make_shared<RecordingObserver>(session, 9);
    observer = makeObserver({});
    ASSERT_EQ(observer->engineWillEnable(nullptr, true, true), 9);
    // Taken after the enable, so the difference checked below counts only what the disable did.
    const auto configurations = session->configurationCount();

    test::LogCapture log;
    EXPECT_EQ(observer->engineDidDisable(nullptr, c.playout, c.recording), 9) << c.name;
    // One call from the enable and one from the disable; the second, calls[1], is the one of
    // interest.
    ASSERT_EQ(recorder->calls.size(), 2u) << c.name;
    // The next observer ran before the session changed.
    EXPECT_TRUE(recorder->calls[1].sessionActive) << c.name;
    // In the playout-only row the snapshot still shows the old count, and the session ends one
    // higher. In the row with nothing left, the snapshot shows an active session that is inactive
    // afterwards.
    EXPECT_EQ(recorder->calls[1].configurations, configurations) << c.name;

    EXPECT_EQ(session->configuration(), c.expectedConfiguration) << c.name;
    EXPECT_EQ(session->isActive(), c.expectedActive) << c.name;
    EXPECT_EQ(observer->isSessionActive(), c.expectedActive) << c.name;
    EXPECT_EQ(session->configurationCount() - configurations, c.newConfigurations) << c.name;
    EXPECT_EQ(observer->isPlayoutEnabled(), c.playout) << c.name;
    EXPECT_EQ(observer->isRecordingEnabled(), c.recording) << c.name;
    EXPECT_FALSE(session->isLockedForConfiguration()) << c.name;
    EXPECT_TRUE(log.contains("AudioSession activationCount: ")) << c.name;
  }
}

TEST_F(DefaultAudioSessionObserverTest, DisableFailuresAreLoggedOnly) {
  ASSERT_EQ(observer->engineWillEnable(nullptr, true, true), 5);
  session->setFailure(AudioSession::Operation::configure, "category refused");
  session->setFailure(AudioSession::Operation::deactivate, "deactivation refused");
  test::LogCapture log;
  // The engine still gets the recorder's 5. A session failure during disable is not turned into
  // the failure code, as it would be during enable.
  EXPECT_EQ(observer->engineDidDisable(nullptr, true, false), 5);
  EXPECT_TRUE(log.contains("AudioSession switching category to: Playback"));
  EXPECT_TRUE(log.contains("AudioSession failed to configure with error: category refused"));
  EXPECT_EQ(observer->engineDidDisable(nullptr, false, false), 5);
  EXPECT_TRUE(log.contains("AudioSession deactivating"));
  EXPECT_TRUE(log.contains("AudioSession failed to configure with error: deactivation refused"));
  // No deactivation succeeded, so the observer goes on reporting an active session, while its
  // playout flag follows the engine regardless.
  EXPECT_TRUE(observer->isSessionActive());
  EXPECT_FALSE(observer->isPlayoutEnabled());
  EXPECT_FALSE(session->isLockedForConfiguration());
}

TEST_F(DefaultAudioSessionObserverTest, CustomConfigurationReplacesTheSessionAndRunsOncePerChange) {
  struct Seen {
    int newLocal, newRemote, oldLocal, oldRemote;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  observer = makeObserver([&](const AudioManagerState& newState, const AudioManagerState& oldState) {
    // The new state is built from the enable flags alone: it carries no observers, callback or
    // configuration, and speaker output is preferred.
    EXPECT_TRUE(newState.engineObservers.empty());
    EXPECT_FALSE(newState.customConfigureFunc);
    EXPECT_FALSE(newState.sessionConfiguration);
    EXPECT_TRUE(newState.isSpeakerOutputPreferred);
    seen.push_back({newState.localTracksCount, newState.remoteTracksCount, oldState.localTracksCount,
                    oldState.remoteTracksCount});
  });

  EXPECT_EQ(observer->engineWillEnable(nullptr, true, true), 5);
  EXPECT_EQ(observer->engineWillEnable(nullptr, true, true), 5);  // equal flags: no call
  EXPECT_EQ(observer->engineDidDisable(nullptr, true, false), 5);
  EXPECT_EQ(observer->engineDidDisable(nullptr, false, false), 5);
  // Recording counts as one local track and playout as one remote track, listed as new local, new
  // remote, old local, old remote. Enabling both gives {1, 1, 0, 0}, stopping recording {0, 1, 1,
  // 1}, and stopping playout {0, 0, 0, 1}. Four events leave three entries because the repeated
  // enable changed nothing.
  EXPECT_EQ(seen, (std::vector<Seen>{{1, 1, 0, 0}, {0, 1, 1, 1}, {0, 0, 0, 1}}));

  // While a callback is set the observer does not even lock the session, and so does not report it
  // as active either.
  EXPECT_EQ(session->lockCount(), 0u);
  EXPECT_EQ(session->configurationCount(), 0u);
  EXPECT_FALSE(observer->isSessionActive());
  // Forwarding does not depend on the callback: the repeated enable was passed on as well, which
  // makes four.
  EXPECT_EQ(recorder->calls.size(), 4u);

  // Removing the callback hands the session back to the observer at the next event.
  customFunc = nullptr;
  EXPECT_EQ(observer->engineWillEnable(nullptr, true, false), 5);
  EXPECT_EQ(session->configuration(), Config::playback());
  EXPECT_EQ(seen.size(), 3u);
}

TEST(AudioEngineObserverChainTest, LinksInOrderAndForwardsByDefault) {
  EXPECT_EQ(audio::buildAudioEngineObserverChain({}), nullptr);

  auto first = std::make_shared<RecordingObserver>();
  auto second = std::make_shared<RecordingObserver>();
  auto last = std::make_shared<RecordingObserver>(nullptr, 3);
  auto beyond = std::make_shared<RecordingObserver>(nullptr, 7);
  last->setNext(beyond);

  // The null entry is skipped, so the second observer links straight to the last.
  const auto chain = audio::buildAudioEngineObserverChain({first, nullptr, second, last});
  EXPECT_EQ(chain, first);
  EXPECT_EQ(first->next(), second);
  EXPECT_EQ(second->next(), last);
  EXPECT_EQ(last->next(), beyond);  // the last keeps its own

  // willStart is not overridden to answer, so it travels to the end.
  EXPECT_EQ(chain->engineWillStart(nullptr, true, false), 0);
  for (const auto& observer : {first, second, last, beyond}) {
    ASSERT_EQ(observer->calls.size(), 1u);
    EXPECT_EQ(observer->calls[0].operation, "willStart");
  }
  // An operation nobody overrides answers 0 at the end of the chain.
  EXPECT_EQ(chain->engineWillRelease(nullptr), 0);

  // Rebuilt from a new list, the new order takes effect.
  const auto rebuilt = audio::buildAudioEngineObserverChain({last, first});
  EXPECT_EQ(rebuilt, last);
  EXPECT_EQ(last->next(), first);
  // The head answers 3 without forwarding, so this call never enters the ring. An operation that
  // is passed on, such as willStart, would go round it without end.
  EXPECT_EQ(rebuilt->engineWillEnable(nullptr, true, true), 3);

  // first -> second -> last -> first: a reordered list can close a loop of
  // strong references, which the owner of the list has to break.
  for (const auto& observer : {first, second, last}) observer->setNext(nullptr);
}

}  // namespace
}  // namespace zentrel

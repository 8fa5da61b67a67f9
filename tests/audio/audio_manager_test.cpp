/*
 * Drives an `AudioManager` over a fake audio device module, so settings, devices, engine events
 * and audio processing can be checked without hardware. Calls go down from the manager into the
 * module's fields, where `module.result` chooses the code a call returns. Events go up through
 * `module.delegate`, and audio goes through the processing delegates the manager installs in
 * `module.capture` and `module.render`. The peer connection factory's state is shared by the whole
 * process, so a test that changes it must put it back.
 */
#include <zentrel/audio_manager.h>

#include "audio/audio_custom_processing_delegate_adapter.h"
#include "audio/audio_manager_factory.h"
#include "audio/fake_audio_device_module.h"
#include "common/test_support.h"
#include "engine/peer_connection_factory.h"

#include <zentrel/errors.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace zentrel {
namespace {

using test::FakeAudioDeviceModule;

// The manager is created on top of the module, so `module` must stay declared first: it is then
// built before the manager and destroyed after it.
class AudioManagerTest : public ::testing::Test {
 protected:
  FakeAudioDeviceModule module;
  std::shared_ptr<AudioManager> manager = audio::AudioManagerFactory::create(module, AudioSession::create());

  // The failure line is reached just when `call` returns normally. An exception of another type
  // passes through, and GoogleTest reports it as a failure of the test.
  void expectModuleError(const std::function<void()>& call, ZentrelErrorType type, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "no error for " << message;
    } catch (const ZentrelError& error) {
      EXPECT_EQ(error.type(), type);
      EXPECT_EQ(error.message(), message);
    }
  }
};

// Resets the factory's settings that a test changes.
class FactoryStateGuard {
 public:
  // The copy is taken before the test changes anything. Restoring it in the destructor also covers
  // a test that leaves early through an ASSERT.
  FactoryStateGuard() : saved_(rtc::PeerConnectionFactory::state().copy()) {}
  ~FactoryStateGuard() {
    rtc::PeerConnectionFactory::state().mutate([&](rtc::FactoryState& s) { s = saved_; });
  }
  void set(const rtc::FactoryState& state) {
    rtc::PeerConnectionFactory::state().mutate([&](rtc::FactoryState& s) { s = state; });
  }

 private:
  rtc::FactoryState saved_;
};

// Each row switches a setting on and off with a module that succeeds, then on again with one that
// returns 7, and checks how the setter reports it and whether the value changed.
TEST_F(AudioManagerTest, SwitchesReadAndWriteTheModuleAndCheckResultsWhereTheyShould) {
  enum class OnFailure { throws, logs, nothing };
  struct Case {
    const char* name;
    // Pointers to member functions fit here because `std::function` passes its first argument as
    // the object.
    std::function<void(AudioManager&, bool)> set;
    std::function<bool(const AudioManager&)> get;
    OnFailure onFailure;
  };
  const Case cases[] = {
      {"voice processing", &AudioManager::setVoiceProcessingEnabled, &AudioManager::isVoiceProcessingEnabled,
       OnFailure::throws},
      {"legacy mute mode", &AudioManager::setLegacyMuteMode, &AudioManager::isLegacyMuteMode, OnFailure::throws},
      {"manual rendering", &AudioManager::setManualRenderingMode, &AudioManager::isManualRenderingMode,
       OnFailure::throws},
      {"recording always prepared", &AudioManager::setRecordingAlwaysPreparedMode,
       &AudioManager::isRecordingAlwaysPreparedMode, OnFailure::throws},
      {"microphone muted", &AudioManager::setMicrophoneMuted, &AudioManager::isMicrophoneMuted, OnFailure::logs},
      {"voice processing bypassed", &AudioManager::setVoiceProcessingBypassed,
       &AudioManager::isVoiceProcessingBypassed, OnFailure::nothing},
      {"voice processing AGC", &AudioManager::setVoiceProcessingAGCEnabled,
       &AudioManager::isVoiceProcessingAGCEnabled, OnFailure::nothing},
      {"advanced ducking", &AudioManager::setAdvancedDuckingEnabled, &AudioManager::isAdvancedDuckingEnabled,
       OnFailure::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each pass, since the previous row leaves the result at 7.
    module.result = 0;
    c.set(*manager, true);
    EXPECT_TRUE(c.get(*manager));
    // Leaves the switch off, so that a failed attempt to turn it on below can be told from a
    // successful one.
    c.set(*manager, false);
    EXPECT_FALSE(c.get(*manager));

    module.result = 7;
    // Made anew for each row, so a message logged for an earlier switch cannot satisfy the check.
    test::LogCapture log;
    switch (c.onFailure) {
      case OnFailure::throws:
        expectModuleError([&] { c.set(*manager, true); }, ZentrelErrorType::audioEngine,
                          "Audio engine returned error code: 7");
        EXPECT_FALSE(c.get(*manager));
        break;
      case OnFailure::logs:
        EXPECT_NO_THROW(c.set(*manager, true));
        EXPECT_TRUE(log.contains("Failed to set microphone muted: 7"));
        EXPECT_FALSE(c.get(*manager));
        break;
      case OnFailure::nothing:  // these module calls give no result code
        EXPECT_NO_THROW(c.set(*manager, true));
        // Without a result code the setter has nothing to check, so the value changes even though
        // `result` is 7.
        EXPECT_TRUE(c.get(*manager));
        break;
    }
  }
}

TEST_F(AudioManagerTest, ASessionFailureCodeBecomesAnAudioSessionError) {
  // This code is reported with its own type and a fixed message, where 7 and 3 in the other tests
  // give an engine error that quotes the number.
  module.result = -4100;
  expectModuleError([&] { manager->setVoiceProcessingEnabled(false); }, ZentrelErrorType::audioSession,
                    "Failed to configure audio session");
  // The call asked for false, so the value still being true shows that the refused setting was not
  // stored.
  EXPECT_TRUE(module.voiceProcessing);
}

TEST_F(AudioManagerTest, MuteModesAndDuckingLevelsMapOntoTheModulesNumbers) {
  // A module value that matches no mode, such as 5, reads as `unknown` instead of failing.
  const std::pair<int, MicrophoneMuteMode> modes[] = {
      {0, MicrophoneMuteMode::voiceProcessing}, {1, MicrophoneMuteMode::restart}, {5, MicrophoneMuteMode::unknown}};
  for (const auto& [value, mode] : modes) {
    module.muteModeValue = value;
    EXPECT_EQ(manager->microphoneMuteMode(), mode) << value;
    // Legacy mute mode is the same module value seen through another getter: it is on at 1 and off
    // at 0 and 5.
    EXPECT_EQ(manager->isLegacyMuteMode(), value == 1) << value;
  }
  manager->setMicrophoneMuteMode(MicrophoneMuteMode::restart);
  EXPECT_EQ(module.muteModeValue, 1);
  manager->setMicrophoneMuteMode(MicrophoneMuteMode::voiceProcessing);
  EXPECT_EQ(module.muteModeValue, 0);
  // `unknown` can be read but not set. The call throws and the module keeps the 0 written just
  // before.
  expectModuleError([&] { manager->setMicrophoneMuteMode(MicrophoneMuteMode::unknown); },
                    ZentrelErrorType::invalidState, "Unsupported mute mode specified");
  EXPECT_EQ(module.muteModeValue, 0);

  // Ducking has no unknown level: 15 lies between two levels and reads as the default, while 20 is
  // matched exactly.
  const std::pair<int, AudioDuckingLevel> levels[] = {
      {0, AudioDuckingLevel::default_}, {20, AudioDuckingLevel::mid}, {15, AudioDuckingLevel::default_}};
  for (const auto& [value, level] : levels) {
    module.duckingLevelValue = value;
    EXPECT_EQ(manager->duckingLevel(), level) << value;
  }
  manager->setDuckingLevel(AudioDuckingLevel::max);
  EXPECT_EQ(module.duckingLevelValue, 30);
}

TEST_F(AudioManagerTest, LocalRecordingUnmutesProcessingFirstAndChecksResults) {
  manager->startLocalRecording();
  manager->stopLocalRecording();
  // The whole list is compared, so a repeated or additional recorded call would fail as well.
  EXPECT_EQ(module.calls, (std::vector<std::string>{"start recording", "stop recording"}));

  // Starting and stopping both check the module's code, and both put it into the message.
  module.result = 3;
  expectModuleError([&] { manager->startLocalRecording(); }, ZentrelErrorType::audioEngine,
                    "Audio engine returned error code: 3");
  expectModuleError([&] { manager->stopLocalRecording(); }, ZentrelErrorType::audioEngine,
                    "Audio engine returned error code: 3");
}

TEST_F(AudioManagerTest, TheModuleTypeAndTheBypassFollowTheFactoryState) {
  FactoryStateGuard guard;
  // With both flags false the type may still be changed, which the next call relies on.
  guard.set({AudioDeviceModuleType::audioEngine, false, false});
  AudioManager::setAudioDeviceModuleType(AudioDeviceModuleType::platformDefault);
  EXPECT_EQ(rtc::PeerConnectionFactory::state().copy().admType, AudioDeviceModuleType::platformDefault);

  // A platform-default module reads the factory's setting, not the module's.
  module.bypassed = true;
  // The type is now the platform default and the factory's flags are still false, so the getter
  // gives false although the module was just set to true.
  EXPECT_FALSE(manager->isVoiceProcessingBypassed());

  // Now both flags are true, and changing the type throws and leaves the old type in place.
  guard.set({AudioDeviceModuleType::platformDefault, true, true});
  expectModuleError([] { AudioManager::setAudioDeviceModuleType(AudioDeviceModuleType::audioEngine); },
                    ZentrelErrorType::invalidState,
                    "Cannot set this property after the peer connection has been initialized");
  EXPECT_EQ(rtc::PeerConnectionFactory::state().copy().admType, AudioDeviceModuleType::platformDefault);
  test::LogCapture log;
  // Unlike the type setter, this one logs its refusal and returns. `module.bypassed` keeps its
  // true, so the call did not reach the module.
  manager->setVoiceProcessingBypassed(false);
  EXPECT_TRUE(module.bypassed);
  EXPECT_TRUE(log.contains("Cannot set this property after the peer connection has been initialized when using "
                           "non-AVAudioEngine audio device module"));
}

TEST_F(AudioManagerTest, DevicesComeFromTheModule) {
  EXPECT_EQ(manager->defaultOutputDevice().deviceId(), "speaker");
  EXPECT_EQ(manager->defaultInputDevice().id(), "mic");
  EXPECT_EQ(manager->defaultInputDevice().name(), "Microphone");
  ASSERT_EQ(manager->outputDevices().size(), 2u);
  EXPECT_EQ(manager->inputDevices().size(), 1u);

  const AudioDevice hdmi = manager->outputDevices()[1];
  EXPECT_FALSE(hdmi.isDefault());
  manager->setOutputDevice(hdmi);
  EXPECT_EQ(manager->outputDevice(), hdmi);
  // Choosing another output changes the current device but not which one is the default.
  EXPECT_EQ(manager->defaultOutputDevice().deviceId(), "speaker");

  // An output device is no input device.
  test::LogCapture log;
  // An unknown device is refused with a log message and no exception, and the current input stays
  // as it was.
  manager->setInputDevice(hdmi);
  EXPECT_EQ(manager->inputDevice().deviceId(), "mic");
  EXPECT_TRUE(log.contains("No such input device: hdmi"));
}

TEST_F(AudioManagerTest, SettingsAreStoredAndReadBack) {
  EXPECT_TRUE(manager->isSpeakerOutputPreferred());
  manager->setSpeakerOutputPreferred(false);
  EXPECT_FALSE(manager->isSpeakerOutputPreferred());
  EXPECT_EQ(manager->sessionConfiguration(), std::nullopt);
  manager->setSessionConfiguration(AudioSessionConfiguration::playback());
  EXPECT_EQ(manager->sessionConfiguration(), AudioSessionConfiguration::playback());
  EXPECT_EQ(manager->customConfigureAudioSessionFunc(), nullptr);
  manager->setCustomConfigureAudioSessionFunc([](const AudioManagerState&, const AudioManagerState&) {});
  // A `std::function` can be compared with null but not with another function, so the test can
  // tell that one is set but not which.
  EXPECT_NE(manager->customConfigureAudioSessionFunc(), nullptr);
  EXPECT_FALSE(manager->isEngineRunning());
  // Changed directly in the module, with no event sent: the getter asks the module at the time of
  // the call.
  module.engineRunning = true;
  EXPECT_TRUE(manager->isEngineRunning());
}

// --- engine events

// Records the events that reach it, answers `answer`, and forwards nothing.
class RecordingObserver : public AudioEngineObserver {
 public:
  explicit RecordingObserver(int answer = 0) : answer_(answer) {}
  // The next observer is stored so that the manager can link the list, but the overrides below
  // return without calling it. For those two events the chain therefore ends here.
  std::shared_ptr<AudioEngineObserver> next() const override { return next_; }
  void setNext(std::shared_ptr<AudioEngineObserver> next) override { next_ = std::move(next); }
  int engineWillStart(AudioEngine*, bool playout, bool recording) override {
    // The digits are playout and then recording, so "willStart 10" means playout without
    // recording.
    events.push_back(std::string("willStart ") + (playout ? "1" : "0") + (recording ? "1" : "0"));
    return answer_;
  }
  int engineDidStop(AudioEngine*, bool, bool) override {
    events.push_back("didStop");
    return answer_;
  }
  std::vector<std::string> events;

 private:
  int answer_;
  std::shared_ptr<AudioEngineObserver> next_;
};

TEST_F(AudioManagerTest, EngineEventsGoDownTheCurrentObserverList) {
  // The manager registers for the module's events when it is created; the tests send events by
  // calling this delegate.
  ASSERT_NE(module.delegate, nullptr);
  EXPECT_EQ(manager->engineObservers().size(), 2u);
  EXPECT_EQ(manager->engineObservers()[1], manager->mixer());

  auto& adm = *module.delegate;
  // An empty list, so that each event below has to be answered with 0 and the null engine and
  // nodes are not handed to an observer.
  manager->setEngineObservers({});
  const AudioEngineContext context;
  const auto format = module.engineFormat();
  const std::pair<const char*, std::function<int()>> events[] = {
      {"didCreate", [&] { return adm.engineDidCreate(nullptr); }},
      {"willEnable", [&] { return adm.engineWillEnable(nullptr, true, true); }},
      {"willStart", [&] { return adm.engineWillStart(nullptr, true, true); }},
      {"didStop", [&] { return adm.engineDidStop(nullptr, true, true); }},
      {"didDisable", [&] { return adm.engineDidDisable(nullptr, true, true); }},
      {"willRelease", [&] { return adm.engineWillRelease(nullptr); }},
      {"willConnectOutput", [&] { return adm.engineWillConnectOutput(nullptr, nullptr, nullptr, format, context); }},
      {"willConnectInput", [&] { return adm.engineWillConnectInput(nullptr, nullptr, nullptr, format, context); }},
  };
  for (const auto& [name, event] : events) EXPECT_EQ(event(), 0) << name << " with no observers";

  // The first observer's answer goes back; an observer that does not
  // handle an event passes it on.
  auto passing = std::make_shared<RecordingObserver>();
  auto last = std::make_shared<RecordingObserver>(9);
  // The mixer comes first but does not handle the start event. It goes on to `last`, whose 9
  // travels back as the answer to the module.
  manager->setEngineObservers({manager->mixer(), last});
  EXPECT_EQ(adm.engineWillStart(nullptr, true, false), 9);
  EXPECT_EQ(last->events, (std::vector<std::string>{"willStart 10"}));

  // A replaced list takes effect at the next event.
  manager->setEngineObservers({passing});
  EXPECT_EQ(adm.engineDidStop(nullptr, false, false), 0);
  EXPECT_EQ(passing->events, (std::vector<std::string>{"didStop"}));
  // The observer taken off the list still has the single event from before, so the stop did not
  // reach it.
  EXPECT_EQ(last->events.size(), 1u);
}

TEST_F(AudioManagerTest, NotificationsReachTheHostCallbacksWithTheManager) {
  auto& adm = *module.delegate;
  adm.mutedSpeechActivity(0);  // no callback: nothing happens
  adm.devicesDidUpdate();

  std::vector<SpeechActivityEvent> speech;
  int deviceUpdates = 0;
  manager->setOnMutedSpeechActivity([&](AudioManager& m, SpeechActivityEvent event) {
    // Compares addresses: the callback must be given this manager itself.
    EXPECT_EQ(&m, manager.get());
    speech.push_back(event);
  });
  manager->setOnDeviceUpdate([&](AudioManager& m) {
    EXPECT_EQ(&m, manager.get());
    ++deviceUpdates;
  });
  adm.mutedSpeechActivity(0);
  adm.mutedSpeechActivity(1);
  adm.mutedSpeechActivity(4);
  adm.devicesDidUpdate();
  // Module value 0 means started; 1 and also 4 are reported as ended. Just three entries are
  // expected, so the event sent before the callback was set was dropped and not kept for later.
  EXPECT_EQ(speech, (std::vector<SpeechActivityEvent>{SpeechActivityEvent::started, SpeechActivityEvent::ended,
                                                      SpeechActivityEvent::ended}));
  EXPECT_EQ(deviceUpdates, 1);
}

// Shows that the delegate can outlive the manager: its events then get a neutral answer and reach
// neither observers nor callbacks.
TEST_F(AudioManagerTest, EventsAfterTheManagerIsGoneAreAnsweredWithZero) {
  auto observer = std::make_shared<RecordingObserver>(5);
  manager->setEngineObservers({observer});
  bool called = false;
  manager->setOnDeviceUpdate([&](AudioManager&) { called = true; });
  // Copied before the reset, so that events can still be sent without going through the module's
  // field.
  const auto adm = module.delegate;
  // Confirms that events reach the observer while the manager lives. Without this the 0 below
  // could come from a chain that was not connected at all.
  ASSERT_EQ(adm->engineWillStart(nullptr, true, true), 5);

  const std::weak_ptr<AudioManager> weak = manager;
  manager.reset();
  EXPECT_TRUE(weak.expired());  // the module's delegate does not keep it alive
  EXPECT_EQ(adm->engineWillStart(nullptr, true, true), 0);
  adm->devicesDidUpdate();
  EXPECT_FALSE(called);
  // The test still holds the observer, so a late event could have been recorded; the count of 1
  // shows that none arrived.
  EXPECT_EQ(observer->events.size(), 1u);
}

// --- custom processing

class DoublingProcessor : public AudioCustomProcessingDelegate {
 public:
  void audioProcessingInitializeSampleRateChannels(int sampleRate, int channels) override {
    initialized = {sampleRate, channels};
  }
  void audioProcessingProcessAudioBuffer(ZTAudioBuffer& buffer) override {
    // Kept in the order channels, frames, bands, frames per band, which the test compares as one
    // vector.
    shape = {buffer.channels(), buffer.frames(), buffer.bands(), buffer.framesPerBand()};
    for (int c = 0; c < buffer.channels(); ++c) {
      // Writes through the raw pointer, so the change lands in the caller's own samples with no
      // copy back.
      for (int i = 0; i < buffer.frames(); ++i) buffer.rawBufferForChannel(c)[i] *= 2;
    }
  }
  void audioProcessingRelease() override { released = true; }

  std::pair<int, int> initialized{};
  std::vector<int> shape;
  bool released = false;
};

// Passes the first buffer, and the id of the thread that delivered it, to a waiting test. A
// promise can be fulfilled once, so a second delivery would throw `std::future_error`; an instance
// serves for a single buffer.
class PromisingRenderer : public AudioRenderer {
 public:
  void renderPcmBuffer(const std::shared_ptr<AudioPCMBuffer>& pcmBuffer) override {
    received.set_value({pcmBuffer, std::this_thread::get_id()});
  }
  std::promise<std::pair<std::shared_ptr<AudioPCMBuffer>, std::thread::id>> received;
};

audio::AudioCustomProcessingDelegateAdapter& adapterOf(const std::shared_ptr<rtc::AudioProcessingDelegate>& d) {
  // The cast gives null both for an empty pointer and for a delegate of another class. The
  // exception then fails the test with a message instead of dereferencing null.
  auto* adapter = dynamic_cast<audio::AudioCustomProcessingDelegateAdapter*>(d.get());
  if (adapter == nullptr) throw std::runtime_error("no processing adapter installed");
  return *adapter;
}

TEST_F(AudioManagerTest, TheCaptureDelegateIsPublishedAndProcessesInPlace) {
  std::vector<bool> published;  // whether each value held a delegate
  // Subscribing delivers the current value at once, which accounts for the first false in the list
  // expected further down. Setting and clearing the delegate add true and false.
  const auto subscription = manager->capturePostProcessingDelegateSubject().subscribe(
      [&](const std::weak_ptr<AudioCustomProcessingDelegate>& d) { published.push_back(!d.expired()); });
  EXPECT_EQ(module.capture, nullptr);  // made on first use

  auto processor = std::make_shared<DoublingProcessor>();
  manager->setCapturePostProcessingDelegate(processor);
  ASSERT_NE(module.capture, nullptr);
  EXPECT_EQ(manager->capturePostProcessingDelegate(), processor);

  module.capture->audioProcessingInitialize(48000, 2);
  EXPECT_EQ(processor->initialized, (std::pair<int, int>{48000, 2}));
  // The 480 frames per channel are seen by the processor as 3 bands of 160.
  std::vector<std::vector<float>> samples(2, std::vector<float>(480, 100.0f));
  rtc::EngineAudioBuffer buffer(samples, 48000);
  module.capture->audioProcessingProcess(buffer);
  EXPECT_EQ(processor->shape, (std::vector<int>{2, 480, 3, 160}));
  // 100 doubled. The last sample of the second channel is checked because it changes only if the
  // loops cover the whole buffer.
  EXPECT_EQ(samples[1][479], 200.0f);
  module.capture->audioProcessingRelease();
  EXPECT_TRUE(processor->released);
  // With no renderer nothing was converted.
  EXPECT_EQ(adapterOf(module.capture).convertedBufferCount(), 0u);

  manager->setCapturePostProcessingDelegate(nullptr);
  EXPECT_EQ(manager->capturePostProcessingDelegate(), nullptr);
  EXPECT_EQ(published, (std::vector<bool>{false, true, false}));
  module.capture->audioProcessingProcess(buffer);  // no target: left alone
  // Still 200 and not 400: the adapter stays installed after the delegate is cleared but no longer
  // changes the samples.
  EXPECT_EQ(samples[1][479], 200.0f);

  // The render side has its own adapter and target, held weakly.
  manager->setRenderPreProcessingDelegate(processor);
  ASSERT_NE(module.render, nullptr);
  EXPECT_NE(module.render, module.capture);
  EXPECT_EQ(manager->renderPreProcessingDelegate(), processor);
  // Drops the last strong reference. The manager does not keep the processor alive, so its getter
  // gives null from here on and the host must hold on to its own delegate.
  processor.reset();
  EXPECT_EQ(manager->renderPreProcessingDelegate(), nullptr);
}

TEST_F(AudioManagerTest, RenderersGetSixteenBitBuffersOffTheAudioThread) {
  auto renderer = std::make_shared<PromisingRenderer>();
  auto received = renderer->received.get_future();
  // Adding a renderer is enough to have the render adapter installed; no processing delegate is
  // set in this test.
  manager->addRemoteAudioRenderer(renderer);
  ASSERT_NE(module.render, nullptr);

  std::vector<std::vector<float>> samples(2, std::vector<float>(160, 0.0f));
  // The floats are already on the int16 scale. Values outside it are clamped, 40000 to 32767 and
  // -40000.5 to -32768, and fractions are cut towards zero, so 1.9 gives 1 and -1.9 gives -1.
  const float values[] = {40000.0f, -40000.5f, 1.9f, -1.9f, 32767.0f};
  // Fills just the second channel, so that reading it back also shows the channels were not
  // swapped.
  for (std::size_t i = 0; i < std::size(values); ++i) samples[1][i] = values[i];
  rtc::EngineAudioBuffer buffer(samples, 16000);
  module.render->audioProcessingProcess(buffer);
  // The conversion has already been counted when the processing call returns; the delivery to the
  // renderer follows on another thread.
  EXPECT_EQ(adapterOf(module.render).convertedBufferCount(), 1u);

  // The limit turns a lost delivery into a failed test, where a plain `get` would wait for ever.
  ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [pcm, thread] = received.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(pcm->format().commonFormat(), AudioCommonFormat::pcmFormatInt16);
  EXPECT_FALSE(pcm->format().isInterleaved());
  EXPECT_EQ(pcm->format().sampleRate(), 16000.0);  // 160 frames are 10 ms
  EXPECT_EQ(pcm->format().channelCount(), 2u);
  ASSERT_EQ(pcm->frameLength(), 160u);
  const auto* right = reinterpret_cast<const std::int16_t*>(pcm->data(1));
  // Reads one sample past the five that were set, which must be the untouched 0.
  EXPECT_EQ((std::vector<std::int16_t>(right, right + 6)), (std::vector<std::int16_t>{32767, -32768, 1, -1, 32767, 0}));

  // Removed, or only on the other side: nothing more is converted.
  manager->removeRemoteAudioRenderer(renderer);
  module.render->audioProcessingProcess(buffer);
  // A local renderer belongs to the capture side, so audio on the render side must not be
  // converted for it. The count therefore stays at 1 through both calls.
  manager->addLocalAudioRenderer(renderer);
  module.render->audioProcessingProcess(buffer);
  EXPECT_EQ(adapterOf(module.render).convertedBufferCount(), 1u);
  manager->removeLocalAudioRenderer(renderer);
}

TEST(ZTAudioBufferTest, GivesNoPcmBufferWithoutSamples) {
  // The sizes agree, 160 × 3 = 480, but there is no channel to read from; the next case has a
  // channel and no frames.
  EXPECT_EQ(ZTAudioBuffer({}, 480, 160, 3).toAudioPCMBuffer(), nullptr);
  float sample = 0;
  EXPECT_EQ(ZTAudioBuffer({&sample}, 0, 0, 1).toAudioPCMBuffer(), nullptr);
  // Channel numbers start at 0, so 1 is past the end of a buffer with one channel and gives null.
  EXPECT_EQ(ZTAudioBuffer({&sample}, 1, 1, 1).rawBufferForChannel(1), nullptr);
}

}  // namespace
}  // namespace zentrel

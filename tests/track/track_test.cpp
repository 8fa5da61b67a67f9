/*
 * Drives tracks through their public calls and then checks the result at both ends: the track's
 * own state, and the engine track, capturer, audio device or statistics timer behind it. Tests
 * either let a local track make its own engine track, read back through implOf, or build one with
 * the helpers and hand it to a remote track. The audio device module, the AudioManager's observers
 * and the statistics maker are shared beyond a single test. A test that replaces observers or the
 * maker therefore resets them before it ends.
 */
#include <zentrel/track.h>

#include <zentrel/audio_engine_observer.h>
#include <zentrel/audio_manager.h>
#include <zentrel/errors.h>
#include <zentrel/local_audio_track.h>
#include <zentrel/local_video_track.h>
#include <zentrel/remote_audio_track.h>
#include <zentrel/remote_video_track.h>
#include <zentrel/video_capturer.h>

#include <gtest/gtest.h>

#include <atomic>

#include "common/test_support.h"
#include "engine/audio_device_module.h"
#include "engine/peer_connection_factory.h"
#include "support/impl_access.h"
#include "support/utils.h"
#include "track/local_audio_track_impl.h"
#include "track/remote_audio_track_impl.h"
#include "track/remote_video_track_impl.h"
#include "track/track_impl.h"
#include "track/track_statistics_maker.h"

namespace zentrel {
namespace {

using test::eventually;

rtc::PeerConnectionFactory& factory() { return rtc::PeerConnectionFactory::shared(); }

// The fresh UUID gives each call its own track id, so tracks made through the one shared factory
// do not collide.
std::shared_ptr<rtc::AudioTrack> engineAudioTrack() {
  return factory().audioTrack(factory().audioSource({}), makeUuid());
}

std::shared_ptr<rtc::VideoTrack> engineVideoTrack() {
  return factory().videoTrack(factory().videoSource(false), makeUuid());
}

Track::Impl& implOf(Track& track) { return ImplAccess::of(track); }

TEST(TrackTest, StartAndStopRunTheCapturerHookOnceEach) {
  // Capturing begins before the track exists, so the messages of the repeated calls below are sure
  // to be caught.
  test::LogCapture logs;
  auto track = LocalVideoTrack::createBufferTrack();
  EXPECT_EQ(track->trackState(), Track::TrackState::stopped);

  track->start();
  EXPECT_EQ(track->trackState(), Track::TrackState::started);
  EXPECT_EQ(track->capturer()->captureState(), VideoCapturer::CapturerState::started);
  // Starting twice is not an error: the second call leaves only a log line, which is the visible
  // proof that it was ignored.
  track->start();
  EXPECT_TRUE(logs.contains("Already started"));

  // One stop ends the capture: a second start hook would have counted twice.
  track->stop();
  EXPECT_EQ(track->trackState(), Track::TrackState::stopped);
  EXPECT_EQ(track->capturer()->captureState(), VideoCapturer::CapturerState::stopped);
  track->stop();
  EXPECT_TRUE(logs.contains("Already stopped"));
}

TEST(TrackTest, RemoteTrackStartEnablesAndStopDisablesItsEngineTrack) {
  auto media = engineVideoTrack();
  // Disabled first, so the enabled state seen after start() can only come from start() itself.
  media->setEnabled(false);
  auto track = RemoteVideoTrack::Impl::create("remote", TrackSource::camera, media, false);
  track->start();
  EXPECT_TRUE(media->isEnabled());
  track->stop();
  EXPECT_FALSE(media->isEnabled());
}

TEST(TrackTest, MutingALocalVideoTrackStopsTheCaptureAndUnmutingRestartsIt) {
  auto track = LocalVideoTrack::createBufferTrack();
  auto& impl = implOf(*track);
  track->start();

  track->mute();
  EXPECT_TRUE(track->isMuted());
  // Muting works at two levels: the engine track is disabled and the capture is stopped as well,
  // which also takes the track state to stopped.
  EXPECT_FALSE(impl.mediaTrack->isEnabled());
  EXPECT_EQ(track->capturer()->captureState(), VideoCapturer::CapturerState::stopped);
  EXPECT_EQ(track->trackState(), Track::TrackState::stopped);

  track->unmute();
  EXPECT_FALSE(track->isMuted());
  EXPECT_TRUE(impl.mediaTrack->isEnabled());
  EXPECT_EQ(track->capturer()->captureState(), VideoCapturer::CapturerState::started);
  track->stop();
}

TEST(TrackTest, LocalAudioTrackIsMadeWithItsCaptureOptions) {
  AudioCaptureOptions options;
  options.echoCancellation = true;
  options.noiseSuppression = true;
  auto track = LocalAudioTrack::createTrack("mic", options);
  EXPECT_EQ(track->name(), "mic");
  EXPECT_EQ(track->kind(), TrackKind::audio);
  EXPECT_EQ(track->source(), TrackSource::microphone);
  EXPECT_EQ(track->captureOptions(), options);
  EXPECT_TRUE(implOf(*track).mediaTrack->isEnabled());
  // Map equality makes this exact: the three options left unset must appear as "false" rather than
  // be left out, and an extra key would fail too.
  EXPECT_EQ(LocalAudioTrack::Impl::constraintsOf(options),
            (std::map<std::string, std::string>{{"googEchoCancellation", "true"},
                                                {"googAutoGainControl", "false"},
                                                {"googNoiseSuppression", "true"},
                                                {"googTypingNoiseDetection", "false"},
                                                {"googHighpassFilter", "false"}}));
  EXPECT_EQ(LocalAudioTrack::createTrack()->captureOptions(), AudioCaptureOptions::noProcessing);
}

TEST(TrackTest, StartingALocalAudioTrackHasTheAudioDeviceRecord) {
  auto& module = rtc::sharedAudioDeviceModule();
  // A virtual input stands in for a microphone, so recording does not depend on the machine's
  // hardware.
  module.setVirtualInput(rtc::VirtualAudioInput{});
  auto track = LocalAudioTrack::createTrack();
  track->start();
  EXPECT_EQ(track->trackState(), Track::TrackState::started);
  EXPECT_TRUE(module.isRecording());
  track->stop();
  // The module outlives this test, and a later one expects isRecording() to be false, so recording
  // is ended here explicitly.
  module.stopRecording();
}

// Answers every enable of the engine with one result code.
class RefusingObserver : public AudioEngineObserver {
 public:
  explicit RefusingObserver(int code) : code_(code) {}
  // With no successor to report, and setNext dropping what it is given, the chain ends here and
  // code_ is the only answer.
  std::shared_ptr<AudioEngineObserver> next() const override { return nullptr; }
  void setNext(std::shared_ptr<AudioEngineObserver>) override {}
  int engineWillEnable(AudioEngine*, bool, bool) override { return code_; }

 private:
  const int code_;
};

TEST(TrackTest, AnAudioDeviceThatCannotRecordFailsTheStart) {
  auto& manager = AudioManager::shared();
  auto& module = rtc::sharedAudioDeviceModule();
  // Kept as a copy, because the loop overwrites the shared manager's list; it is put back after
  // the last case.
  const auto observers = manager.engineObservers();
  struct Case {
    int code;
    ZentrelErrorType type;
  };
  // The refusal code decides the error type: -4100 must surface as audioSession, -7 as
  // audioEngine.
  for (const Case c : {Case{-4100, ZentrelErrorType::audioSession}, Case{-7, ZentrelErrorType::audioEngine}}) {
    manager.setEngineObservers({std::make_shared<RefusingObserver>(c.code)});
    auto track = LocalAudioTrack::createTrack();
    try {
      track->start();
      // Without this a start that wrongly succeeds would skip the catch block and its type check
      // unnoticed.
      ADD_FAILURE() << "started despite " << c.code;
    } catch (const ZentrelError& e) {
      EXPECT_EQ(e.type(), c.type) << c.code;
    }
    // A failed start must leave no trace: the track is still stopped and the device is not
    // recording.
    EXPECT_EQ(track->trackState(), Track::TrackState::stopped) << c.code;
    EXPECT_FALSE(module.isRecording()) << c.code;
  }
  manager.setEngineObservers(observers);
}

TEST(TrackTest, RemoteAudioVolumeIsTenfoldInTheEngine) {
  auto media = engineAudioTrack();
  auto track = RemoteAudioTrack::Impl::create("remote", TrackSource::microphone, media, false);
  // 0.5 must reach the engine as 5 and read back as 0.5. Going through 0.0 before 1.0 also shows
  // that a silenced track can be raised again.
  for (double volume : {0.5, 0.0, 1.0}) {
    track->setVolume(volume);
    EXPECT_DOUBLE_EQ(media->source()->volume(), volume * 10) << volume;
    EXPECT_DOUBLE_EQ(track->volume(), volume) << volume;
  }
  // A media track that is not audio has no volume.
  auto video = RemoteAudioTrack::Impl::create("odd", TrackSource::unknown, engineVideoTrack(), false);
  // The call must be harmless, and the getter then gives 0.0 instead of echoing the 0.5 just set.
  video->setVolume(0.5);
  EXPECT_EQ(video->volume(), 0.0);
}

// A sender needs a connection, not a negotiated one.
struct Sender {
  // Initialised before the constructor body runs, which needs the connection to add the
  // transceiver.
  std::shared_ptr<rtc::PeerConnection> pc = factory().peerConnection(rtc::Configuration{}, {}, {});
  std::shared_ptr<rtc::RtpSender> sender;
  explicit Sender(std::shared_ptr<rtc::MediaStreamTrack> track) {
    rtc::RtpTransceiverInit init;
    init.direction = rtc::RtpTransceiverDirection::sendOnly;
    sender = pc->addTransceiverWithTrack(std::move(track), init)->sender();
  }
  // Both tests declare their Sender after the track, so the connection is closed before the track
  // is released.
  ~Sender() { pc->close(); }
};

TEST(TrackTest, StatisticsTimerRunsOnlyWhileWantedAndSomethingCanBeAsked) {
  auto track = LocalVideoTrack::createBufferTrack();
  auto& impl = implOf(*track);
  Sender sender(impl.mediaTrack);
  struct Case {
    bool report;
    bool withSender;
    bool running;
  };
  // The cases share one track, so their order matters: the third gets the timer running, and the
  // fourth then proves that it stops again. Reporting alone or a sender alone is not enough.
  for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true},
                       Case{false, false, false}}) {
    // The transport is null in every case, so the timer's running depends on the sender and not on
    // a transport.
    impl.setTransportAndSender(nullptr, c.withSender ? sender.sender : nullptr);
    track->setReportStatistics(c.report);
    EXPECT_EQ(impl.isStatisticsTimerRunning(), c.running) << c.report << c.withSender;
  }
}

TEST(TrackTest, StatisticsTickWithoutTransportLogsAndAsksNothing) {
  test::LogCapture logs;
  // Shared ownership keeps the counter alive for as long as the maker holds it, and the atomic
  // allows for ticks on another thread.
  auto made = std::make_shared<std::atomic<int>>(0);
  setTrackStatisticsMaker([made](const rtc::StatsReport&, const std::shared_ptr<const TrackStatistics>& previous) {
    ++*made;
    return previous;
  });
  // Nothing below switches reporting on, so the final true has to do it at creation.
  auto track = LocalVideoTrack::createBufferTrack("screen", TrackSource::screenShareVideo, {}, true);
  Sender sender(implOf(*track).mediaTrack);
  // The sender lets the timer run while the missing transport leaves each tick nothing to ask,
  // which is the combination under test.
  implOf(*track).setTransportAndSender(nullptr, sender.sender);
  // The tick comes some time after the timer starts, so the log is polled instead of checked once.
  EXPECT_TRUE(eventually([&] { return logs.contains("statisticsReport is nil"); }));
  // Reporting goes off before the maker is removed and the counter read, so the timer is no longer
  // wanted by then.
  track->setReportStatistics(false);
  setTrackStatisticsMaker(nullptr);
  EXPECT_EQ(made->load(), 0);
  EXPECT_EQ(track->statistics(), nullptr);
}

}  // namespace
}  // namespace zentrel

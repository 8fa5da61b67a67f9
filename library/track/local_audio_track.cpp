/*
 * Creates microphone tracks and runs their capture. The engine source and track are built on the
 * engine queue and then wrapped for the caller; starting a track makes the shared audio device
 * module record, again on that queue. The blocking methods and the completion overloads run the
 * same coroutines and differ in how the caller learns the outcome. Renderers are handed to the
 * shared audio manager and not kept by the track.
 */
#include <zentrel/local_audio_track.h>

#include <zentrel/audio_manager.h>

#include "audio/audio_module_codes.h"
#include "engine/audio_device_module.h"
#include "engine/engine_queue.h"
#include "engine/peer_connection_factory.h"
#include "support/block_on.h"
#include "support/utils.h"
#include "track/local_audio_track_impl.h"

namespace zentrel {

using boost::asio::awaitable;

namespace {

const char* flag(bool value) { return value ? rtc::kMediaConstraintsValueTrue : rtc::kMediaConstraintsValueFalse; }

}  // namespace

awaitable<std::shared_ptr<LocalAudioTrack>> LocalAudioTrack::Impl::create(std::string name,
                                                                          std::optional<AudioCaptureOptions> given,
                                                                          bool reportStatistics) {
  // The resolved options feed both the engine constraints and the stored captureOptions, so what
  // the track reports matches what the engine was asked for.
  const AudioCaptureOptions options = given.value_or(AudioCaptureOptions::noProcessing);
  rtc::MediaConstraints constraints;
  constraints.optional = LocalAudioTrack::Impl::constraintsOf(options);
  // Captures the constraints by value, so the job owns what it uses on the engine's thread.
  auto make = [constraints]() {
    auto& factory = rtc::PeerConnectionFactory::shared();
    auto source = factory.audioSource(constraints);
    // The engine gets a fresh UUID, while `name` goes only to the Impl; two tracks may therefore
    // share a name.
    auto track = factory.audioTrack(source, makeUuid());
    track->setEnabled(true);
    return track;
  };
  auto engineTrack = co_await rtc::EngineQueue::shared().run(make);
  auto impl = std::make_shared<LocalAudioTrack::Impl>(std::move(name), TrackSource::microphone,
                                                      std::move(engineTrack), reportStatistics, options);
  co_return makeTrack<LocalAudioTrack>(std::move(impl));
}

LocalAudioTrack::Impl::Impl(std::string name, TrackSource source, std::shared_ptr<rtc::AudioTrack> audioTrack,
                            bool reportStatistics, AudioCaptureOptions captureOptions)
    : Track::Impl(std::move(name), TrackKind::audio, source, std::move(audioTrack), reportStatistics, true),
      captureOptions(captureOptions) {}

// Each switch is written out, so one that is off reaches the engine as an explicit "false" and is
// not left to an engine default.
std::map<std::string, std::string> LocalAudioTrack::Impl::constraintsOf(const AudioCaptureOptions& options) {
  return {
      {"googEchoCancellation", flag(options.echoCancellation)},
      {"googAutoGainControl", flag(options.autoGainControl)},
      {"googNoiseSuppression", flag(options.noiseSuppression)},
      {"googTypingNoiseDetection", flag(options.typingNoiseDetection)},
      {"googHighpassFilter", flag(options.highpassFilter)},
  };
}

awaitable<void> LocalAudioTrack::Impl::onStart() {
  // The module's calls block while the engine walks its life cycle, so
  // they run on the engine's thread rather than the pool's.
  auto record = []() {
    auto& module = rtc::sharedAudioDeviceModule();
    module.setProcessingMuted(false);
    const int result = module.initAndStartRecording();
    // A failed start is undone within the same job. The result returned is still that of the
    // start, not of the stop.
    if (result != 0) module.stopRecording();
    return result;
  };
  const int result = co_await rtc::EngineQueue::shared().run(record);
  // Checked after the engine job has returned, so a failure surfaces from onStart and not on the
  // engine's thread.
  audio::checkModuleResult(result);
}

LocalAudioTrack::LocalAudioTrack(std::shared_ptr<Impl> impl) : Track(std::move(impl)) {}

std::shared_ptr<LocalAudioTrack> LocalAudioTrack::createTrack(std::string name,
                                                              std::optional<AudioCaptureOptions> options,
                                                              bool reportStatistics) {
  return blockOn(Impl::create(std::move(name), options, reportStatistics));
}

void LocalAudioTrack::mute() { blockOn(impl().mute()); }
void LocalAudioTrack::unmute() { blockOn(impl().unmute()); }
void LocalAudioTrack::mute(std::function<void(std::exception_ptr)> completion) {
  // The shared_ptr goes along with the coroutine because mute() works on the Impl and may still be
  // running when this LocalAudioTrack is gone.
  spawnWithCompletion(impl().shared_from_this(), impl().mute(), std::move(completion));
}
void LocalAudioTrack::unmute(std::function<void(std::exception_ptr)> completion) {
  spawnWithCompletion(impl().shared_from_this(), impl().unmute(), std::move(completion));
}

AudioCaptureOptions LocalAudioTrack::captureOptions() const {
  // The cast holds because the constructor accepts only a LocalAudioTrack::Impl. The member is
  // const, so it is read without going through `state`.
  return static_cast<const Impl&>(impl()).captureOptions;
}

std::optional<AudioPublishOptions> LocalAudioTrack::publishOptions() const {
  auto options = impl().state.get(&Track::Impl::State::lastPublishOptions);
  // The stored variant can also hold video options; both that case and unset options end in
  // nullopt.
  if (options && std::holds_alternative<AudioPublishOptions>(*options)) return std::get<AudioPublishOptions>(*options);
  return std::nullopt;
}

Track::PublishState LocalAudioTrack::publishState() const {
  return impl().state.get(&Track::Impl::State::publishState);
}

// The engine mixes every local source into one recording, so a renderer
// hears the microphone as the audio manager records it.
void LocalAudioTrack::addAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer) {
  AudioManager::shared().addLocalAudioRenderer(renderer);
}

void LocalAudioTrack::removeAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer) {
  AudioManager::shared().removeLocalAudioRenderer(renderer);
}

}  // namespace zentrel

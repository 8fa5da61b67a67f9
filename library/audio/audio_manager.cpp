/*
 * Puts the library's audio settings on top of one engine device module. Calls about muting, voice
 * processing, recording and devices go to that module, and its integer codes are turned into
 * library values or errors; callbacks, observers and session choices are kept in one synchronised
 * state instead. The factory wires a manager up in a fixed order, with the module's delegate
 * installed last, when the observers are already in the state. Processing delegates and audio
 * renderers hang on two adapters, one for captured and one for rendered audio, which are made when
 * first asked for.
 */
#include <zentrel/audio_manager.h>

#include "audio/audio_custom_processing_delegate_adapter.h"
#include "audio/audio_device_module_delegate_adapter.h"
#include "audio/audio_manager_factory.h"
#include "audio/audio_module_codes.h"
#include "engine/peer_connection_factory.h"
#include "support/state_sync.h"

#include <zentrel/default_audio_session_observer.h>
#include <zentrel/errors.h>
#include <zentrel/logging.h>

#include <mutex>
#include <string>

namespace zentrel {
namespace {

constexpr const char* logType = "AudioManager";
// The numbers that tell the module which direction a device call is about; the device methods
// below pass one or the other.
constexpr int outputDeviceType = 0;
constexpr int inputDeviceType = 1;

}  // namespace

// What a manager owns or refers to. The module is held by reference and not owned. The two default
// devices are read once, at construction, and do not follow later changes of the system default.
struct AudioManager::Impl {
  Impl(rtc::AudioDeviceModule& m, AudioDevice defaultOutput, AudioDevice defaultInput)
      : module(m), defaultOutputDevice(std::move(defaultOutput)), defaultInputDevice(std::move(defaultInput)) {}

  using Adapter = audio::AudioCustomProcessingDelegateAdapter;

  // Made on first use, and installed in the module then.
  Adapter& captureAdapter() {
    // Two threads that ask at the same moment get the same adapter, and the later one waits until
    // it is installed. If making or installing it throws, the flag stays unset and the next call
    // tries again.
    std::call_once(captureOnce, [&] {
      capture = std::make_shared<Adapter>();
      module.setCapturePostProcessingDelegate(capture);
    });
    // Needs no lock of its own: every caller has passed the call_once above, which orders the
    // write of the pointer before this read.
    return *capture;
  }
  Adapter& renderAdapter() {
    std::call_once(renderOnce, [&] {
      render = std::make_shared<Adapter>();
      module.setRenderPreProcessingDelegate(render);
    });
    return *render;
  }

  rtc::AudioDeviceModule& module;
  // Carries the delegate weakly, so that publishing it does not keep it alive. Starts out with an
  // empty reference.
  Observable<std::weak_ptr<AudioCustomProcessingDelegate>> captureSubject{
      std::weak_ptr<AudioCustomProcessingDelegate>{}};
  const AudioDevice defaultOutputDevice;
  const AudioDevice defaultInputDevice;
  // Kept here as well as in the observer list, so mixer() still has an answer after the host has
  // replaced that list.
  const std::shared_ptr<DefaultMixerAudioObserver> mixer = DefaultMixerAudioObserver::create();
  StateSync<AudioManagerState> state{AudioManagerState{}};
  const std::shared_ptr<audio::AudioDeviceModuleDelegateAdapter> admDelegateAdapter =
      std::make_shared<audio::AudioDeviceModuleDelegateAdapter>();

  std::once_flag captureOnce;
  std::shared_ptr<Adapter> capture;
  std::once_flag renderOnce;
  std::shared_ptr<Adapter> render;
};

namespace audio {

// Builds the manager in steps, because the session observer needs a weak reference to a manager
// that must exist first. The observers go into the state only after that.
std::shared_ptr<AudioManager> AudioManagerFactory::create(rtc::AudioDeviceModule& module,
                                                          std::shared_ptr<AudioSession> session) {
  auto impl = std::make_unique<AudioManager::Impl>(module, device(module.defaultDevice(outputDeviceType)),
                                                   device(module.defaultDevice(inputDeviceType)));
  auto manager = std::shared_ptr<AudioManager>(new AudioManager(std::move(impl)));

  // The session observer asks the manager for the host's configuration
  // callback at every event, without keeping the manager alive.
  const std::weak_ptr<AudioManager> weak = manager;
  auto sessionObserver = DefaultAudioSessionObserver::create(std::move(session), [weak] {
    const auto strong = weak.lock();
    // With the manager gone the session observer gets an empty callback instead of the host's one.
    return strong ? strong->customConfigureAudioSessionFunc() : nullptr;
  });
  manager->impl_->state.mutate([&](AudioManagerState& s) {
    // The session observer heads the chain, so an engine event reaches it before the mixer.
    s.engineObservers = {std::move(sessionObserver), manager->impl_->mixer};
  });
  // Must come before setDelegate(): without a manager the adapter answers every event with 0, so
  // an event arriving in between would miss the observers.
  manager->impl_->admDelegateAdapter->setAudioManager(weak);
  module.setDelegate(manager->impl_->admDelegateAdapter);
  return manager;
}

AudioDevice AudioManagerFactory::device(const rtc::AudioDeviceInfo& info) {
  return AudioDevice(info.deviceId, info.name, info.isDefault);
}

}  // namespace audio

AudioManager::AudioManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The module keeps the delegate adapter, whose weak reference now answers
// every event with 0.
AudioManager::~AudioManager() = default;

// The type belongs to the process-wide factory state, not to one manager. The check and the write
// share one mutate(), so no other mutation of that state can slip in between; when it throws, the
// type stays as it was.
void AudioManager::setAudioDeviceModuleType(AudioDeviceModuleType type) {
  rtc::PeerConnectionFactory::state().mutate([&](rtc::FactoryState& s) {
    if (s.isInitialized) {
      throw ZentrelError(ZentrelErrorType::invalidState,
                         "Cannot set this property after the peer connection has been initialized");
    }
    s.admType = type;
  });
}

MicrophoneMuteMode AudioManager::microphoneMuteMode() const {
  return audio::microphoneMuteModeFromModule(impl_->module.muteMode());
}

// The mode is translated before the module is called, so `unknown` throws without touching the
// module. A non-zero result of the module throws as well.
void AudioManager::setMicrophoneMuteMode(MicrophoneMuteMode mode) {
  audio::checkModuleResult(impl_->module.setMuteMode(audio::moduleValueOfMicrophoneMuteMode(mode)));
}

// Legacy mode is the module's mode 1, the one microphoneMuteMode() reports as `restart`. Any other
// number reads as false.
bool AudioManager::isLegacyMuteMode() const { return impl_->module.muteMode() == 1; }

void AudioManager::setLegacyMuteMode(bool enabled) {
  // Turning legacy mode off selects mode 0, `voiceProcessing`, whatever mode was set before.
  audio::checkModuleResult(impl_->module.setMuteMode(enabled ? 1 : 0));
}

bool AudioManager::isVoiceProcessingEnabled() const { return impl_->module.isVoiceProcessingEnabled(); }

void AudioManager::setVoiceProcessingEnabled(bool enabled) {
  audio::checkModuleResult(impl_->module.setVoiceProcessingEnabled(enabled));
}

bool AudioManager::isVoiceProcessingBypassed() const {
  // One copy of the factory state, so that the type and the bypass flag belong to the same moment.
  // With the platform default module the flag kept there is the answer and the device module is
  // not asked.
  const auto factory = rtc::PeerConnectionFactory::state().copy();
  if (factory.admType == AudioDeviceModuleType::platformDefault) return factory.bypassVoiceProcessing;
  return impl_->module.isVoiceProcessingBypassed();
}

void AudioManager::setVoiceProcessingBypassed(bool bypassed) {
  const auto factory = rtc::PeerConnectionFactory::state().copy();
  // Refuses only when both hold: with the audioEngine type the change still goes through after
  // initialization. The refusal is logged and not thrown, unlike the one in
  // setAudioDeviceModuleType().
  if (factory.isInitialized && factory.admType == AudioDeviceModuleType::platformDefault) {
    ZT_LOG_OBJ(LogLevel::error, logType,
               "Cannot set this property after the peer connection has been initialized when using "
               "non-AVAudioEngine audio device module");
    return;
  }
  impl_->module.setVoiceProcessingBypassed(bypassed);
}

bool AudioManager::isVoiceProcessingAGCEnabled() const { return impl_->module.isVoiceProcessingAGCEnabled(); }

void AudioManager::setVoiceProcessingAGCEnabled(bool enabled) { impl_->module.setVoiceProcessingAGCEnabled(enabled); }

bool AudioManager::isAdvancedDuckingEnabled() const { return impl_->module.isAdvancedDuckingEnabled(); }

void AudioManager::setAdvancedDuckingEnabled(bool enabled) { impl_->module.setAdvancedDuckingEnabled(enabled); }

AudioDuckingLevel AudioManager::duckingLevel() const {
  return audio::audioDuckingLevelFromModule(impl_->module.duckingLevel());
}

void AudioManager::setDuckingLevel(AudioDuckingLevel level) {
  // The enum's own values are the module's numbers, which is also what
  // audioDuckingLevelFromModule() relies on for the way back.
  impl_->module.setDuckingLevel(static_cast<int>(level));
}

bool AudioManager::isManualRenderingMode() const { return impl_->module.isManualRenderingMode(); }

void AudioManager::setManualRenderingMode(bool enabled) {
  audio::checkModuleResult(impl_->module.setManualRenderingMode(enabled));
}

bool AudioManager::isRecordingAlwaysPreparedMode() const { return impl_->module.isRecordingAlwaysPreparedMode(); }

void AudioManager::setRecordingAlwaysPreparedMode(bool enabled) {
  audio::checkModuleResult(impl_->module.setRecordingAlwaysPreparedMode(enabled));
}

void AudioManager::startLocalRecording() {
  // Unmuted first, so that recording does not begin with muted processing. If the start then
  // fails, this method throws and leaves processing unmuted.
  impl_->module.setProcessingMuted(false);
  audio::checkModuleResult(impl_->module.initAndStartRecording());
}

void AudioManager::stopLocalRecording() { audio::checkModuleResult(impl_->module.stopRecording()); }

bool AudioManager::isEngineRunning() const { return impl_->module.isEngineRunning(); }

bool AudioManager::isMicrophoneMuted() const { return impl_->module.isMicrophoneMuted(); }

void AudioManager::setMicrophoneMuted(bool muted) {
  // A failure is logged and not thrown, so a caller that has to know the outcome must read
  // isMicrophoneMuted() afterwards.
  if (const int code = impl_->module.setMicrophoneMuted(muted); code != 0) {
    ZT_LOG_OBJ(LogLevel::error, logType, "Failed to set microphone muted: " + std::to_string(code));
  }
}

// Hands out a copy of the list; changing it has no effect until it is passed to
// setEngineObservers().
std::vector<std::shared_ptr<AudioEngineObserver>> AudioManager::engineObservers() const {
  return impl_->state.get(&AudioManagerState::engineObservers);
}

// Replaces the whole list, including the session observer and the mixer put there at creation. To
// keep those, take engineObservers(), add to it and set the result.
void AudioManager::setEngineObservers(std::vector<std::shared_ptr<AudioEngineObserver>> observers) {
  impl_->state.mutate([&](AudioManagerState& s) { s.engineObservers = std::move(observers); });
}

const std::shared_ptr<DefaultMixerAudioObserver>& AudioManager::mixer() const noexcept { return impl_->mixer; }

AudioManager::OnDevicesDidUpdate AudioManager::onDeviceUpdate() const {
  return impl_->state.get(&AudioManagerState::onDevicesDidUpdate);
}

void AudioManager::setOnDeviceUpdate(OnDevicesDidUpdate callback) {
  impl_->state.mutate([&](AudioManagerState& s) { s.onDevicesDidUpdate = std::move(callback); });
}

AudioManager::OnMutedSpeechActivity AudioManager::onMutedSpeechActivity() const {
  return impl_->state.get(&AudioManagerState::onMutedSpeechActivity);
}

void AudioManager::setOnMutedSpeechActivity(OnMutedSpeechActivity callback) {
  impl_->state.mutate([&](AudioManagerState& s) { s.onMutedSpeechActivity = std::move(callback); });
}

// Even this read makes and installs the capture adapter if nothing has asked for it yet.
std::shared_ptr<AudioCustomProcessingDelegate> AudioManager::capturePostProcessingDelegate() const {
  return impl_->captureAdapter().target();
}

void AudioManager::setCapturePostProcessingDelegate(const std::shared_ptr<AudioCustomProcessingDelegate>& delegate) {
  // The adapter gets its new target before the subject announces it, so a subscriber that reads
  // capturePostProcessingDelegate() in response finds the new delegate.
  impl_->captureAdapter().setTarget(delegate);
  impl_->captureSubject.send(delegate);
}

const Observable<std::weak_ptr<AudioCustomProcessingDelegate>>& AudioManager::capturePostProcessingDelegateSubject()
    const {
  return impl_->captureSubject;
}

std::shared_ptr<AudioCustomProcessingDelegate> AudioManager::renderPreProcessingDelegate() const {
  return impl_->renderAdapter().target();
}

void AudioManager::setRenderPreProcessingDelegate(const std::shared_ptr<AudioCustomProcessingDelegate>& delegate) {
  impl_->renderAdapter().setTarget(delegate);
}

// Local renderers sit on the same adapter as the capture delegate, so adding the first one may
// also install that adapter in the module.
void AudioManager::addLocalAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer) {
  impl_->captureAdapter().add(renderer);
}

void AudioManager::removeLocalAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer) {
  impl_->captureAdapter().remove(renderer);
}

// Remote renderers use the render adapter, and so are independent of the capture side and its
// subject.
void AudioManager::addRemoteAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer) {
  impl_->renderAdapter().add(renderer);
}

void AudioManager::removeRemoteAudioRenderer(const std::shared_ptr<AudioRenderer>& renderer) {
  impl_->renderAdapter().remove(renderer);
}

AudioManagerState::CustomConfigureFunc AudioManager::customConfigureAudioSessionFunc() const {
  return impl_->state.get(&AudioManagerState::customConfigureFunc);
}

// The session observer made by the factory asks for this function at each of its events, so a new
// one takes effect without rebuilding the observer.
void AudioManager::setCustomConfigureAudioSessionFunc(AudioManagerState::CustomConfigureFunc func) {
  impl_->state.mutate([&](AudioManagerState& s) { s.customConfigureFunc = std::move(func); });
}

bool AudioManager::isSpeakerOutputPreferred() const {
  return impl_->state.get(&AudioManagerState::isSpeakerOutputPreferred);
}

void AudioManager::setSpeakerOutputPreferred(bool preferred) {
  impl_->state.mutate([&](AudioManagerState& s) { s.isSpeakerOutputPreferred = preferred; });
}

std::optional<AudioSessionConfiguration> AudioManager::sessionConfiguration() const {
  return impl_->state.get(&AudioManagerState::sessionConfiguration);
}

void AudioManager::setSessionConfiguration(std::optional<AudioSessionConfiguration> configuration) {
  impl_->state.mutate([&](AudioManagerState& s) { s.sessionConfiguration = std::move(configuration); });
}

// The device found when the manager was made, as a reference that is valid as long as the manager.
// outputDevice() asks the module for the current one instead.
const AudioDevice& AudioManager::defaultOutputDevice() const noexcept { return impl_->defaultOutputDevice; }

const AudioDevice& AudioManager::defaultInputDevice() const noexcept { return impl_->defaultInputDevice; }

AudioDevice AudioManager::outputDevice() const {
  return audio::AudioManagerFactory::device(impl_->module.currentDevice(outputDeviceType));
}

AudioDevice AudioManager::inputDevice() const {
  return audio::AudioManagerFactory::device(impl_->module.currentDevice(inputDeviceType));
}

void AudioManager::setOutputDevice(const AudioDevice& device) {
  // Selection goes by the device id alone; name and default flag are ignored. An id the module
  // rejects leaves a warning in the log, and the caller is not told.
  if (!impl_->module.selectDevice(outputDeviceType, device.deviceId())) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "No such output device: " + device.deviceId());
  }
}

void AudioManager::setInputDevice(const AudioDevice& device) {
  if (!impl_->module.selectDevice(inputDeviceType, device.deviceId())) {
    ZT_LOG_OBJ(LogLevel::warning, logType, "No such input device: " + device.deviceId());
  }
}

// Asks the module afresh at each call, so two calls can differ when devices come or go.
std::vector<AudioDevice> AudioManager::outputDevices() const {
  std::vector<AudioDevice> devices;
  for (const auto& info : impl_->module.devices(outputDeviceType)) {
    devices.push_back(audio::AudioManagerFactory::device(info));
  }
  return devices;
}

std::vector<AudioDevice> AudioManager::inputDevices() const {
  std::vector<AudioDevice> devices;
  for (const auto& info : impl_->module.devices(inputDeviceType)) {
    devices.push_back(audio::AudioManagerFactory::device(info));
  }
  return devices;
}

}  // namespace zentrel

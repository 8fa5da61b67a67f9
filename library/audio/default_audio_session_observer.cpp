/*
 * Keeps the audio session's category and activation in step with the engine's playout and
 * recording flags, as one link in a chain of engine observers. Enabling configures the session
 * first and then passes the call on; disabling lets the rest of the chain finish first and then
 * relaxes the session. The two flags, the next observer and the session's active flag live in one
 * StateSync, whose change callback relays flag changes to a custom configuration function. While
 * the host supplies such a function, the session is not touched here and only the relay takes
 * effect.
 */
#include <zentrel/default_audio_session_observer.h>

#include "audio/audio_module_codes.h"
#include "support/state_sync.h"

#include <zentrel/logging.h>

#include <exception>
#include <string>

namespace zentrel {
namespace {

constexpr const char* logType = "DefaultAudioSessionObserver";

// isSessionActive records the outcome of this observer's own calls on the session; it is not read
// back from the session. The two enabled flags are the last values the engine callbacks stored.
struct SessionObserverState {
  bool isSessionActive = false;
  std::shared_ptr<AudioEngineObserver> next;
  bool isPlayoutEnabled = false;
  bool isRecordingEnabled = false;
};

// What a custom configuration callback is told: the manager's view of the
// session's users, derived from the engine's two flags alone.
AudioManagerState managerStateOf(const SessionObserverState& state) {
  AudioManagerState managerState;
  // The engine only says on or off, so a count is 0 or 1: recording off and playout on gives 0
  // local tracks and 1 remote track.
  managerState.localTracksCount = state.isRecordingEnabled ? 1 : 0;
  managerState.remoteTracksCount = state.isPlayoutEnabled ? 1 : 0;
  managerState.isSpeakerOutputPreferred = true;
  return managerState;
}

// Holds the session's configuration lock for one scope, so that every
// path out of a change unlocks it.
class ConfigurationLock {
 public:
  explicit ConfigurationLock(AudioSession& session) : session_(session) {
    session_.lockForConfiguration();
  }
  ~ConfigurationLock() { session_.unlockForConfiguration(); }
  // A copy would unlock a second time for a single lock.
  ConfigurationLock(const ConfigurationLock&) = delete;
  ConfigurationLock& operator=(const ConfigurationLock&) = delete;

 private:
  // A reference, not an owner: the session has to outlive the scope. Both users take it from Impl,
  // which holds it by shared_ptr.
  AudioSession& session_;
};

void logActivationCounts(const AudioSession& session) {
  ZT_LOG_OBJ(LogLevel::debug, logType,
             "AudioSession activationCount: " + std::to_string(session.activationCount()) +
                 ", webRTCSessionCount: " + std::to_string(session.webRTCSessionCount()));
}

}  // namespace

struct DefaultAudioSessionObserver::Impl {
  Impl(std::shared_ptr<AudioSession> s, CustomConfigureFuncSource source)
      : session(std::move(s)),
        customConfigureFunc(std::move(source)),
        state(SessionObserverState{}, [source = customConfigureFunc](const SessionObserverState& newState,
                                                                     const SessionObserverState& oldState) {
          relay(source, newState, oldState);
        }) {}

  // The source is asked again on each call, so the host can install or remove its function at run
  // time. An empty source and a source that returns an empty function both mean that the session
  // is configured here.
  AudioManagerState::CustomConfigureFunc currentCustomConfigureFunc() const {
    return customConfigureFunc ? customConfigureFunc() : nullptr;
  }

  // Runs inside the state's lock: must not touch `state`.
  static void relay(const CustomConfigureFuncSource& source, const SessionObserverState& newState,
                    const SessionObserverState& oldState) {
    // A change to `next` or isSessionActive alone is not the host's concern and ends here. Going
    // from both flags off to playout on passes, and the function then sees the remote count go
    // from 0 to 1.
    if (newState.isPlayoutEnabled == oldState.isPlayoutEnabled &&
        newState.isRecordingEnabled == oldState.isRecordingEnabled) {
      return;
    }
    const auto func = source ? source() : nullptr;
    if (!func) return;
    try {
      func(managerStateOf(newState), managerStateOf(oldState));
    } catch (const std::exception& error) {
      // The engine that enabled or disabled audio is not the place for the host's failure.
      ZT_LOG_OBJ(LogLevel::error, logType,
                 std::string("customConfigureAudioSessionFunc failed: ") + error.what());
    }
  }

  // Both flags change in one mutation, so the relay sees one transition. Stored one after the
  // other, a step from off/off to on/on would show the host a state the engine never reported.
  void storeFlags(bool isPlayoutEnabled, bool isRecordingEnabled) {
    state.mutate([&](SessionObserverState& s) {
      s.isPlayoutEnabled = isPlayoutEnabled;
      s.isRecordingEnabled = isRecordingEnabled;
    });
  }

  void setSessionActive(bool active) {
    state.mutate([&](SessionObserverState& s) { s.isSessionActive = active; });
  }

  std::shared_ptr<AudioSession> session;
  // Has to stay declared before `state`: members are initialized in declaration order, and the
  // callback given to `state` copies this one.
  CustomConfigureFuncSource customConfigureFunc;
  StateSync<SessionObserverState> state;
};

std::shared_ptr<DefaultAudioSessionObserver> DefaultAudioSessionObserver::create(
    std::shared_ptr<AudioSession> session, CustomConfigureFuncSource customConfigureFunc) {
  // A null session selects the shared one, so the rest of the class can dereference it without a
  // check.
  if (!session) session = AudioSession::shared();
  auto impl = std::make_unique<Impl>(std::move(session), std::move(customConfigureFunc));
  return std::shared_ptr<DefaultAudioSessionObserver>(new DefaultAudioSessionObserver(std::move(impl)));
}

DefaultAudioSessionObserver::DefaultAudioSessionObserver(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

DefaultAudioSessionObserver::~DefaultAudioSessionObserver() = default;

std::shared_ptr<AudioEngineObserver> DefaultAudioSessionObserver::next() const {
  return impl_->state.get(&SessionObserverState::next);
}

void DefaultAudioSessionObserver::setNext(std::shared_ptr<AudioEngineObserver> next) {
  impl_->state.mutate([&](SessionObserverState& s) { s.next = std::move(next); });
}

// Returns the session failure code when the configuration is refused, otherwise whatever the next
// observer answers, or 0 at the end of the chain.
int DefaultAudioSessionObserver::engineWillEnable(AudioEngine* engine, bool isPlayoutEnabled,
                                                  bool isRecordingEnabled) {
  if (!impl_->currentCustomConfigureFunc()) {
    AudioSession& session = *impl_->session;
    ZT_LOG_OBJ(LogLevel::debug, logType, "Configuring audio session...");
    // Held to the end of this block, so the configuration is unlocked again before the flags are
    // stored and the next observer runs.
    ConfigurationLock lock(session);

    // An active session is taken down before its category changes. A failure here is only logged
    // and the new configuration is still tried.
    if (impl_->state.get(&SessionObserverState::isSessionActive)) {
      ZT_LOG_OBJ(LogLevel::debug, logType, "AudioSession deactivating due to category switch");
      try {
        session.setActive(false);
        // Follows setActive, so that an exception there leaves the flag at true.
        impl_->setSessionActive(false);
      } catch (const std::exception& error) {
        ZT_LOG_OBJ(LogLevel::error, logType,
                   std::string("Failed to deactivate AudioSession with error: ") + error.what());
      }
    }

    // Recording alone decides: with it on, the session gets play-and-record whether or not playout
    // is on; with it off, it gets playback.
    const auto& configuration = isRecordingEnabled ? AudioSessionConfiguration::playAndRecordSpeaker()
                                                   : AudioSessionConfiguration::playback();
    ZT_LOG_OBJ(LogLevel::debug, logType,
               "AudioSession activating category to: " + configuration.category());
    // If this throws after a successful deactivation, isSessionActive stays false, and the next
    // enable skips the deactivation step.
    try {
      session.setConfiguration(configuration, true);
    } catch (const std::exception& error) {
      ZT_LOG_OBJ(LogLevel::error, logType,
                 std::string("AudioSession failed to configure with error: ") + error.what());
      // The engine must not start on a session it cannot use: neither the
      // flags nor the rest of the chain see this request.
      return audio::audioSessionFailureCode;
    }
    // Reached only when setConfiguration returned without an exception. From here on a later
    // category switch, or a full disable, knows there is a session to deactivate.
    impl_->setSessionActive(true);
    logActivationCounts(session);
  }

  // This is also the step that reaches a custom function, through the relay, so the host can set
  // up the session before the later observers are told.
  impl_->storeFlags(isPlayoutEnabled, isRecordingEnabled);

  // The local shared_ptr keeps the next observer alive for the whole call, even if setNext
  // replaces it meanwhile.
  const auto following = next();
  return following ? following->engineWillEnable(engine, isPlayoutEnabled, isRecordingEnabled) : 0;
}

// The flags say what is still enabled after the change. The result is the chain's alone: session
// errors below are logged and do not alter it.
int DefaultAudioSessionObserver::engineDidDisable(AudioEngine* engine, bool isPlayoutEnabled,
                                                  bool isRecordingEnabled) {
  const auto following = next();
  const int result =
      following ? following->engineDidDisable(engine, isPlayoutEnabled, isRecordingEnabled) : 0;

  impl_->storeFlags(isPlayoutEnabled, isRecordingEnabled);

  if (!impl_->currentCustomConfigureFunc()) {
    AudioSession& session = *impl_->session;
    ZT_LOG_OBJ(LogLevel::debug, logType, "Configuring audio session...");
    ConfigurationLock lock(session);

    // Playout alone remaining moves the session to playback, and nothing remaining deactivates it.
    // While recording is still on, neither branch applies and the session keeps its configuration.
    // Stopping the microphone during a call, on/on to on/off, takes the first branch.
    if (isPlayoutEnabled && !isRecordingEnabled) {
      const auto& configuration = AudioSessionConfiguration::playback();
      ZT_LOG_OBJ(LogLevel::debug, logType,
                 "AudioSession switching category to: " + configuration.category());
      try {
        session.setConfiguration(configuration);
      } catch (const std::exception& error) {
        ZT_LOG_OBJ(LogLevel::error, logType,
                   std::string("AudioSession failed to configure with error: ") + error.what());
      }
    } else if (!isPlayoutEnabled && !isRecordingEnabled &&
               impl_->state.get(&SessionObserverState::isSessionActive)) {
      ZT_LOG_OBJ(LogLevel::debug, logType, "AudioSession deactivating");
      try {
        session.setActive(false);
        // Cleared only after setActive succeeded; after a failure the flag stays true, so the next
        // enable or full disable tries the deactivation again.
        impl_->setSessionActive(false);
      } catch (const std::exception& error) {
        ZT_LOG_OBJ(LogLevel::error, logType,
                   std::string("AudioSession failed to configure with error: ") + error.what());
      }
    }
    logActivationCounts(session);
  }
  return result;
}

bool DefaultAudioSessionObserver::isSessionActive() const {
  return impl_->state.get(&SessionObserverState::isSessionActive);
}

bool DefaultAudioSessionObserver::isPlayoutEnabled() const {
  return impl_->state.get(&SessionObserverState::isPlayoutEnabled);
}

bool DefaultAudioSessionObserver::isRecordingEnabled() const {
  return impl_->state.get(&SessionObserverState::isRecordingEnabled);
}

}  // namespace zentrel

/*
 * Keeps a process-wide record of audio session configuration, activation and WebRTC use. A caller
 * takes the configuration lock, changes the configuration or activation, then unlocks; a change
 * made by a thread that does not hold the lock throws. Two mutexes share the work: the recursive
 * configurationMutex_ is held across a caller's whole change, while mutex_ guards the fields for
 * the length of one call.
 */
#include <zentrel/audio_session.h>

namespace zentrel {

std::shared_ptr<AudioSession> AudioSession::shared() {
  // Never destroyed: audio work the pools finish at exit may still ask.
  static const auto* const session = new std::shared_ptr<AudioSession>(create());
  return *session;
}

std::shared_ptr<AudioSession> AudioSession::create() {
  return std::shared_ptr<AudioSession>(new AudioSession());
}

void AudioSession::lockForConfiguration() {
  // Taken before mutex_: a thread waiting here while holding mutex_ would keep the owner from ever
  // unlocking.
  configurationMutex_.lock();
  std::lock_guard<std::mutex> guard(mutex_);
  lockOwner_ = std::this_thread::get_id();
  ++lockDepth_;
  ++lockCount_;
}

bool AudioSession::unlockForConfiguration() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Unlocking a recursive mutex this thread does not hold is undefined.
    if (lockDepth_ == 0 || lockOwner_ != std::this_thread::get_id()) return false;
    // Nested locks keep their owner: depth 2 drops to 1 with the id kept, then to 0 with it
    // cleared. This happens before the release below, so the next owner's id is not overwritten.
    if (--lockDepth_ == 0) lockOwner_ = std::thread::id();
  }
  configurationMutex_.unlock();
  return true;
}

// The caller must hold mutex_, since this reads the lock fields and failures_ without locking.
void AudioSession::requireLockAndSuccess(Operation operation) const {
  if (lockDepth_ == 0 || lockOwner_ != std::this_thread::get_id()) {
    throw AudioSessionError("Session is not locked for configuration");
  }
  if (const auto& failure = failures_[static_cast<int>(operation)]) throw AudioSessionError(*failure);
}

void AudioSession::setConfiguration(const AudioSessionConfiguration& configuration, bool active) {
  std::lock_guard<std::mutex> guard(mutex_);
  requireLockAndSuccess(Operation::configure);
  configuration_ = configuration;
  ++configurationCount_;
  if (active) {
    // A refused activation throws with the new configuration already stored and counted.
    requireLockAndSuccess(Operation::activate);
    ++activationCount_;
  }
}

void AudioSession::setConfiguration(const AudioSessionConfiguration& configuration) {
  setConfiguration(configuration, false);
}

void AudioSession::setActive(bool active) {
  std::lock_guard<std::mutex> guard(mutex_);
  requireLockAndSuccess(active ? Operation::activate : Operation::deactivate);
  if (active) {
    ++activationCount_;
  } else if (activationCount_ > 0) {
    // Activations are counted: after two activations and one deactivation the session is still
    // active. Extra deactivations stop at zero.
    --activationCount_;
  }
}

void AudioSession::setFailure(Operation operation, std::optional<std::string> description) {
  std::lock_guard<std::mutex> guard(mutex_);
  failures_[static_cast<int>(operation)] = std::move(description);
}

AudioSessionConfiguration AudioSession::configuration() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return configuration_;
}

bool AudioSession::isActive() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return activationCount_ > 0;
}

int AudioSession::activationCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return activationCount_;
}

int AudioSession::webRTCSessionCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return webRTCSessionCount_;
}

void AudioSession::beginWebRTCSession() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++webRTCSessionCount_;
}

void AudioSession::endWebRTCSession() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (webRTCSessionCount_ > 0) --webRTCSessionCount_;
}

std::uint64_t AudioSession::lockCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lockCount_;
}

std::uint64_t AudioSession::configurationCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return configurationCount_;
}

bool AudioSession::isLockedForConfiguration() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lockDepth_ > 0;
}

}  // namespace zentrel

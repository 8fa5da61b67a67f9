#pragma once

#include <zentrel/audio_session_configuration.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace zentrel {

/// A refused audio-session operation; `what()` is its description.
class AudioSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The process's audio session: the category it plays and records under
/// and whether it is active. On Linux nothing outside the process reads it,
/// so this stand-in records what the library asks and applies it at once;
/// it can be told to refuse operations, so that failure paths can be
/// exercised.
///
/// Changes require the configuration lock (`lockForConfiguration`), which
/// is recursive and held per thread. Thread-safe.
class AudioSession {
 public:
  /// Operations that `setFailure` can make fail.
  enum class Operation { configure, activate, deactivate };

  /// The process-wide session the library configures.
  static std::shared_ptr<AudioSession> shared();
  /// A separate session (tests, or a host that wants its own).
  static std::shared_ptr<AudioSession> create();

  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;

  /// Blocks until no other thread holds the configuration lock.
  void lockForConfiguration();
  /// Releases one level of this thread's lock; returns false, changing
  /// nothing, when this thread does not hold it.
  bool unlockForConfiguration();

  /// Applies the configuration and, when `active`, activates the session in
  /// the same call. Throws `AudioSessionError` when not locked by this
  /// thread, or when the `configure` (or, activating, the `activate`)
  /// operation is set to fail; a failed activation keeps the configuration.
  void setConfiguration(const AudioSessionConfiguration& configuration, bool active);
  /// Applies the configuration without changing activation.
  void setConfiguration(const AudioSessionConfiguration& configuration);
  /// Activates (counting one activation) or deactivates (taking one back);
  /// the session is active while activations outnumber deactivations.
  /// Throws as `setConfiguration`.
  void setActive(bool active);

  /// From now on the operation throws `AudioSessionError(description)`;
  /// none lets it succeed again.
  void setFailure(Operation operation, std::optional<std::string> description);

  AudioSessionConfiguration configuration() const;
  bool isActive() const;
  /// Activations not yet taken back.
  int activationCount() const;
  /// Sessions the media engine has open on this audio session.
  int webRTCSessionCount() const;
  void beginWebRTCSession();
  void endWebRTCSession();
  /// Times the configuration lock was taken, and configurations applied:
  /// what a caller can check to know whether the session was touched.
  std::uint64_t lockCount() const;
  std::uint64_t configurationCount() const;
  /// Whether any thread holds the configuration lock.
  bool isLockedForConfiguration() const;

 private:
  AudioSession() = default;
  void requireLockAndSuccess(Operation operation) const;  // call under mutex_

  std::recursive_mutex configurationMutex_;
  mutable std::mutex mutex_;
  std::thread::id lockOwner_;
  int lockDepth_ = 0;
  std::optional<std::string> failures_[3];
  AudioSessionConfiguration configuration_ = AudioSessionConfiguration::soloAmbient();
  int activationCount_ = 0;
  int webRTCSessionCount_ = 0;
  std::uint64_t lockCount_ = 0;
  std::uint64_t configurationCount_ = 0;
};

}  // namespace zentrel

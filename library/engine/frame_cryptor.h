#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zentrel::rtc {

enum class FrameCryptorAlgorithm { aesGcm = 0 };

/// The engine's state numbers of a frame cryptor.
enum class FrameCryptionState {
  newState = 0,
  ok = 1,
  encryptionFailed = 2,
  decryptionFailed = 3,
  missingKey = 4,
  keyRatcheted = 5,
  internalError = 6,
};

class FrameCryptor;

class FrameCryptorDelegate {
 public:
  virtual ~FrameCryptorDelegate() = default;
  /// `state` is the engine's raw state number (see `FrameCryptionState`).
  virtual void frameCryptorDidStateChangeWithParticipantIdWithState(FrameCryptor& cryptor,
                                                                    const std::string& participantId,
                                                                    int state) {
    (void)cryptor;
    (void)participantId;
    (void)state;
  }
};

/// Encrypts the frames of one sender or decrypts those of one receiver.
class FrameCryptor {
 public:
  virtual ~FrameCryptor() = default;

  virtual std::string participantId() const = 0;
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual std::int32_t keyIndex() const = 0;
  virtual void setKeyIndex(std::int32_t index) = 0;
  virtual void setDelegate(std::weak_ptr<FrameCryptorDelegate> delegate) = 0;
};

}  // namespace zentrel::rtc

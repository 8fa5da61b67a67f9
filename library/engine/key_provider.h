#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentrel::rtc {

using KeyBytes = std::vector<std::uint8_t>;

/// How the engine's key ring derives and keeps keys.
struct KeyProviderOptions {
  KeyBytes ratchetSalt;
  std::int32_t ratchetWindowSize = 0;
  bool sharedKeyMode = true;
  KeyBytes uncryptedMagicBytes;
  /// Absent: the engine's default.
  std::optional<std::int32_t> failureTolerance;
  std::optional<std::int32_t> keyRingSize;

  bool operator==(const KeyProviderOptions&) const = default;
};

/// The engine's keys for frame encryption: one shared key ring, or one per
/// participant.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;

  virtual void setSharedKey(const KeyBytes& key, std::int32_t index) = 0;
  virtual void setKey(const KeyBytes& key, std::int32_t index, const std::string& participantId) = 0;
  /// The ratcheted key, or none when there is no key at the index.
  virtual std::optional<KeyBytes> ratchetSharedKey(std::int32_t index) = 0;
  virtual std::optional<KeyBytes> ratchetKey(const std::string& participantId, std::int32_t index) = 0;
  virtual std::optional<KeyBytes> exportSharedKey(std::int32_t index) = 0;
  virtual std::optional<KeyBytes> exportKey(const std::string& participantId, std::int32_t index) = 0;
  virtual void setSifTrailer(const KeyBytes& trailer) = 0;
};

}  // namespace zentrel::rtc

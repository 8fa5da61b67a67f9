#pragma once

#include <zentrel/encryption_type.h>

#include <memory>
#include <utility>

namespace zentrel {

class BaseKeyProvider;

/// End-to-end encryption of a room's media: the keys and the kind of
/// encryption announced for published tracks. Fixed at construction; two
/// options are equal when they share the same key provider and type.
class E2EEOptions {
 public:
  E2EEOptions(std::shared_ptr<BaseKeyProvider> keyProvider, EncryptionType encryptionType)
      : keyProvider_(std::move(keyProvider)), encryptionType_(encryptionType) {}

  const std::shared_ptr<BaseKeyProvider>& keyProvider() const { return keyProvider_; }
  EncryptionType encryptionType() const { return encryptionType_; }

  bool operator==(const E2EEOptions&) const = default;

 private:
  std::shared_ptr<BaseKeyProvider> keyProvider_;
  EncryptionType encryptionType_;
};

}  // namespace zentrel

#pragma once

namespace zentrel {

/// How published media is encrypted end to end.
enum class EncryptionType : int { none = 0, gcm = 1, custom = 2 };

}  // namespace zentrel

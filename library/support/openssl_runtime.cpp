#include "support/openssl_runtime.h"

#include <openssl/crypto.h>

namespace zentrel {

void ensureOpenSslInitialized() {
  // Only the first call in the process registers (or skips) the handler;
  // later calls, ours or OpenSSL's own, cost a flag check.
  static const bool initialized = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)initialized;
}

namespace {
// Before main, so that an application that touches OpenSSL before the
// library (or a test making certificates) still gets this behaviour.
[[maybe_unused]] const bool atLoad = (ensureOpenSslInitialized(), true);
}  // namespace

}  // namespace zentrel

#pragma once

namespace zentrel {

/// Initialises OpenSSL for this process without its at-exit clean-up.
/// Called before the library starts any thread; idempotent.
///
/// OpenSSL's at-exit handler frees the per-thread state of every thread
/// that used it, while threads the library does not own (GLib's pools,
/// webrtcbin's DTLS threads) may still be ending: each frees its own state
/// again as it ends, a double free at process exit. Without the handler,
/// each thread frees its own state and the process releases the rest.
/// Only the first initialisation in a process decides this, so it also
/// runs while the library is loaded.
void ensureOpenSslInitialized();

}  // namespace zentrel

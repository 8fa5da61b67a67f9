#pragma once

// For test executables that run GStreamer or GIO (peer connections, TLS):
// GLib's library constructor allocates a buffer that lives until exit; when
// the process ends while GLib threads still run, LeakSanitizer reports it.
// Only allocations made during dynamic loading are excused, never ours; the
// full unwinder is needed to see through GLib's frames to the loader.
// Include it in exactly one source file of the executable.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

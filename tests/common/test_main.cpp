#include <gtest/gtest.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>

// Shared libraries' constructors run between these two hooks. GLib
// allocates there what it later drops on purpose (its first block of quark
// names, left behind when the table grows past 2048 entries, as it does
// once enough GStreamer elements are loaded). The leak checker cannot
// unwind stacks that early, so no suppression can name them: allocations
// made while libraries load are not leak-checked at all.
namespace {
void ignoreLoadTimeAllocations() { __lsan_disable(); }
__attribute__((constructor(101))) void checkAllocationsFromNowOn() { __lsan_enable(); }
}  // namespace
__attribute__((section(".preinit_array"), used)) static void (*const zentrelPreinit)() = ignoreLoadTimeAllocations;
#endif
#endif

namespace zentrel::test {
void installTestLogHandler();
}

int main(int argc, char** argv) {
  zentrel::test::installTestLogHandler();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

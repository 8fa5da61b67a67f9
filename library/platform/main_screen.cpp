/*
 * Keeps one process-wide screen size behind a mutex, starting at h1080_169; reads and writes copy
 * the whole value under the lock, so threads can call either.
 */
#include <zentrel/main_screen.h>

#include <mutex>

namespace zentrel {

namespace {

std::mutex& screenMutex() {
  static std::mutex mutex;
  return mutex;
}

Dimensions& screenSize() {
  static Dimensions size = Dimensions::h1080_169;
  return size;
}

}  // namespace

Dimensions MainScreen::size() {
  std::lock_guard lock(screenMutex());
  return screenSize();
}

void MainScreen::setSize(Dimensions size) {
  std::lock_guard lock(screenMutex());
  screenSize() = size;
}

}  // namespace zentrel

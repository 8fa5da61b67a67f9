#pragma once

#include <zentrel/dimensions.h>

namespace zentrel {

/// The device's main screen, as far as the library needs it: its size in
/// points. A desktop has no single screen the library could ask, so the
/// application sets it (the size of the window or display it shares);
/// until then it is 1920 x 1080. Safe from any thread.
class MainScreen {
 public:
  static Dimensions size();
  static void setSize(Dimensions size);
};

}  // namespace zentrel

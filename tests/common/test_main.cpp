/*
 * Installs the test log back-end, then runs the selected GoogleTest tests.
 */
#include <gtest/gtest.h>

namespace zentrel::test {
void installTestLogHandler();
}

int main(int argc, char** argv) {
  zentrel::test::installTestLogHandler();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The tests of the real program run on a desktop of their own.
#include <gtest/gtest.h>

#include "shell/tests/desktop_session.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qm::shell::testing::DesktopSession);
  return RUN_ALL_TESTS();
}

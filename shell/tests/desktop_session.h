// A desktop of the test's own: an X server (Xvfb) and a private session bus
// without service activation, started before the tests and ended after
// them. DISPLAY and DBUS_SESSION_BUS_ADDRESS point at them for the test and
// every program it starts.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>

namespace qm::shell::testing {

class DesktopSession : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::filesystem::path dir_;
};

}  // namespace qm::shell::testing

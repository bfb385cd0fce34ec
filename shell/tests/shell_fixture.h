// What every test of the real program shares: its own configuration, data
// and cache folders, endpoints that lead nowhere (or to the fake service),
// and ways to start the program, directly or through WebDriver.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/tests/logged_process.h"
#include "shell/tests/webdriver.h"
#include "testing/env.h"

namespace qm::shell::testing {

class ShellTest : public ::testing::Test {
 protected:
  ShellTest();

  // The program, started by the test itself.
  std::unique_ptr<LoggedProcess> start(std::vector<std::string> args = {},
                                       const std::string& log = "first.log");
  // The program started through WebDriver.
  std::unique_ptr<WebDriver> startDriven(const std::string& log = "first.log");
  // A second start: its exit status.
  int secondStart(std::vector<std::string> args);

  // The login page opens in a "browser" that writes each address it is
  // given to a line of the returned file.
  std::filesystem::path installFakeBrowser();

  std::filesystem::path root() const { return config_.root(); }
  std::filesystem::path configDir() const { return config_.dir(); }
  qm::testing::ScopedEnv env;

 private:
  qm::testing::TempConfigDir config_;
  int seconds_ = 0;
};

// Where tests leave what a person may want to look at (screenshots).
std::filesystem::path artifactDir();

}  // namespace qm::shell::testing

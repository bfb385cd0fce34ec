// Drives the real program through WebKit's own WebDriver (WebKitWebDriver):
// the driver starts the program with --automation, and the test runs
// scripts in its page and takes screenshots. Elements are clicked through
// scripts, as Debian's driver answers "unsupported operation" to clicks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "shell/tests/logged_process.h"

namespace qm::shell::testing {

class WebDriver {
 public:
  // The driver's output, and so the program's, goes to `log`.
  WebDriver(const std::string& program, const std::filesystem::path& log);
  ~WebDriver();

  // The script's return value (a function body; arguments in `arguments`).
  json::Value execute(const std::string& script, json::Value args = json::Value::array());
  // An asynchronous script: it ends by calling its last argument.
  json::Value executeAsync(const std::string& script, json::Value args = json::Value::array());
  // Waits until the script returns a truthy value; returns the last value.
  json::Value waitFor(const std::string& script,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The page as a PNG image.
  std::string screenshot();
  std::string log() const { return driver_->log(); }
  bool waitForLog(const std::string& text) const { return driver_->waitForLog(text); }

 private:
  json::Value request(const char* method, const std::string& path, const json::Value* body);

  uint16_t port_ = 0;
  std::unique_ptr<LoggedProcess> driver_;
  std::string session_;
};

}  // namespace qm::shell::testing

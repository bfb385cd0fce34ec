// A program started by a test with its standard output and error going to a
// log file the test reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::shell::testing {

class LoggedProcess {
 public:
  LoggedProcess(std::vector<std::string> argv, std::filesystem::path log);
  ~LoggedProcess();  // kills it if it still runs
  LoggedProcess(const LoggedProcess&) = delete;
  LoggedProcess& operator=(const LoggedProcess&) = delete;

  // The exit status; -1 when the time ran out or it died by a signal.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int sig);
  std::string log() const;
  // Waits until the log holds the text.
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // How often the text occurs in the log.
  size_t count(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path log_;
};

std::string readText(const std::filesystem::path& file);

}  // namespace qm::shell::testing

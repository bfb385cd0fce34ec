// Runs a program of ours with pipes to its standard input and output; its
// standard error stays the test's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

class Subprocess {
 public:
  explicit Subprocess(std::vector<std::string> argv);
  ~Subprocess();  // kills the process if it still runs

  void write(std::string_view text);
  void closeInput();
  // The next line of its standard output (without the newline), or nothing
  // when it closed its output or the time ran out.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit status (-1 when the time ran out or it died by signal).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void signal(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool reaped_ = false;
};

}  // namespace qm::testing

/*
 * Spawns a program with standard input from /dev/null and standard output and error appended to a
 * log file. The test can then poll for its exit, send it signals and search the log text. Whatever
 * wait() has not reaped, the destructor kills and reaps.
 */
#include "shell/tests/logged_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/eventually.h"

extern char** environ;

namespace qm::shell::testing {

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

LoggedProcess::LoggedProcess(std::vector<std::string> argv, std::filesystem::path log)
    : log_(std::move(log)) {
  std::vector<char*> args;
  // The pointers point into argv's strings, which stay alive until the constructor returns, after
  // the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps earlier text when a log path is reused; the dup2 makes error output share the
  // same open file.
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp searches PATH, which lets a bare "gdbus" be started, and reports failure through
  // its return value.
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

LoggedProcess::~LoggedProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int LoggedProcess::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Polled every 5 ms; once reaped, the destructor leaves the pid alone.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // Death by a signal gives -1, the same as running out of time.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

void LoggedProcess::signal(int sig) { ::kill(pid_, sig); }

std::string LoggedProcess::log() const { return readText(log_); }

bool LoggedProcess::waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return qm::testing::eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

size_t LoggedProcess::count(const std::string& text) const {
  std::string all = log();
  size_t n = 0;
  // Each search restarts one byte on, so overlaps count: "aa" occurs twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

}  // namespace qm::shell::testing

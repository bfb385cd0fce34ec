/*
 * Gives each test a private X server and D-Bus session. SetUp writes a bus config into a
 * per-process temp folder, starts Xvfb and dbus-daemon, and reads back their display number and
 * bus address. It then points the environment at them. TearDown stops both and removes the folder.
 */
#include "shell/tests/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qm::shell::testing {
namespace {

// Starts a program that writes one line to the file descriptor named in its
// arguments ("{fd}") once it is ready, and returns that line.
std::string startAndRead(std::vector<std::string> argv, pid_t& pid) {
  int p[2];
  // O_CLOEXEC keeps the reading end out of the child, so only the writing end, unflagged below,
  // reaches it.
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  ::fcntl(p[1], F_SETFD, 0);  // the child keeps the writing end
  for (auto& a : argv) {
    auto at = a.find("{fd}");
    // Only the first {fd} in each argument is replaced, e.g. --print-address={fd} becomes
    // --print-address=5 when the writing end is descriptor 5.
    if (at != std::string::npos) a.replace(at, 4, std::to_string(p[1]));
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  std::string line;
  pollfd pfd{p[0], POLLIN, 0};
  // Reads until a newline arrives, waiting up to 20 seconds per chunk. The parent's writing end is
  // already closed, so a child that exits without writing ends the loop with read returning 0.
  while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) > 0) {
    char buf[256];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  ::close(p[0]);
  if (line.find('\n') == std::string::npos) throw std::runtime_error(argv[0] + " did not start");
  line.erase(line.find('\n'));
  return line;
}

void stop(pid_t& pid) {
  // A pid of 0 or less means never started or already stopped, so a second stop does nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

void DesktopSession::SetUp() {
  dir_ = std::filesystem::temp_directory_path() / ("qm-desktop-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir_);
  // A bus that starts no services: nothing outside the test joins it.
  auto config = dir_ / "bus.conf";
  // The bus listens on a fresh socket under the test folder, and its default policy lets any
  // client own any name.
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)"
      << dir_.string() << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  std::string display = startAndRead({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", "-noreset"},
                                     xvfb_);
  std::string bus = startAndRead(
      {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address={fd}"},
      bus_);
  setenv("DISPLAY", (":" + display).c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  // Dropping WAYLAND_DISPLAY and forcing x11 makes GTK use the Xvfb display even under a Wayland
  // desktop.
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // xdg-open takes the plain freedesktop route.
  for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                        "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER"})
    unsetenv(v);
}

void DesktopSession::TearDown() {
  // The bus stops before the X server, the reverse of the order in which they started.
  stop(bus_);
  stop(xvfb_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace qm::shell::testing

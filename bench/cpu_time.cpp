/*
 * Sums user and system CPU time from /proc stat files, either per thread of this process or over a
 * process and its direct children; readStat parses one file and the three public functions choose
 * which files to read.
 */
#include "bench/cpu_time.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::bench {
namespace {

struct Stat {
  bool ok = false;
  pid_t parent = 0;
  double cpuSeconds = 0;
};

// Reads a /proc/.../stat file: the fields after the command name in
// parentheses are state, ppid, ... utime (the 12th) and stime (the 13th).
Stat readStat(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Stat s;
  // The last ')' ends the command name, which may itself hold spaces or parentheses; close + 2
  // skips ") " so field 0 is the state.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 0; fields >> field; ++i) {
    if (i == 1) s.parent = pid_t(std::atol(field.c_str()));
    if (i == 11) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 12) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      // ok is set only once stime is read, so a missing or cut-short file gives ok false and zero
      // seconds.
      s.ok = true;
      break;
    }
  }
  // Clock ticks to seconds: 250 ticks at 100 ticks per second give 2.5 s.
  s.cpuSeconds = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  return s;
}

}  // namespace

std::vector<pid_t> ownThreadIds() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
    ids.push_back(pid_t(std::atol(entry.path().filename().c_str())));
  return ids;
}

double threadCpuSeconds(pid_t tid) {
  return readStat("/proc/self/task/" + std::to_string(tid) + "/stat").cpuSeconds;
}

double processTreeCpuSeconds(pid_t root) {
  double total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::atol(name.c_str()));
    Stat s = readStat(entry.path() / "stat");
    // Only the root and processes whose parent is the root count; grandchildren do not.
    if (s.ok && (pid == root || s.parent == root)) total += s.cpuSeconds;
  }
  return total;
}

}  // namespace qm::bench

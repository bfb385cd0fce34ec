/*
 * Reads facts about processes from /proc and raises the open-file soft limit to the hard limit.
 */
#include "bench/process_info.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace qm::bench {

ProcMemory readProcMemory(pid_t pid) {
  ProcMemory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key, unit;
  long value;
  // Scans whitespace-separated tokens. On "VmRSS:" or "VmHWM:" it reads the number and its unit
  // that follow.
  while (in >> key) {
    if (key == "VmRSS:" && in >> value >> unit)
      m.rssKiB = value;
    else if (key == "VmHWM:" && in >> value >> unit)
      m.peakKiB = value;
  }
  return m;
}

std::string selfPath() {
  char buf[4096];
  // readlink does not add a terminating NUL, so the returned length builds the string. Failure
  // gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

void raiseFileLimit() {
  rlimit limit{};
  // Only raised when the soft limit is below the hard one. The result of setrlimit is not checked.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace qm::bench

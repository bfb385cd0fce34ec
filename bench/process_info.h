// What the benchmarks read about processes from /proc, and the open-file
// limit they raise for many sockets at once.
#pragma once

#include <sys/types.h>

#include <string>

namespace qm::bench {

// Memory of a live process from /proc/<pid>/status, in KiB (0 when unreadable).
struct ProcMemory {
  long rssKiB = 0;   // VmRSS
  long peakKiB = 0;  // VmHWM: the most it ever had resident
};
ProcMemory readProcMemory(pid_t pid);

// The path of the running program.
std::string selfPath();

// Raises the open-file limit to its hard limit.
void raiseFileLimit();

}  // namespace qm::bench

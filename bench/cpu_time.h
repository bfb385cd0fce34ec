// CPU time spent by threads and processes, from /proc (clock-tick resolution),
// so that each hop's cost per request can be told apart from the client's
// and the backend's, which share the machine with it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace qm::bench {

// The ids of this process's threads.
std::vector<pid_t> ownThreadIds();

// User plus system CPU seconds of one of our threads.
double threadCpuSeconds(pid_t tid);

// User plus system CPU seconds of a process and its direct children (nginx's
// master and workers).
double processTreeCpuSeconds(pid_t root);

}  // namespace qm::bench

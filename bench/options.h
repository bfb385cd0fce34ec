// The hop benchmark's command line.
#pragma once

#include <string>

namespace qm::bench {

struct Options {
  double seconds = 1.5;
  double warmup = 0.5;
  int rounds = 5;
  int events = 300;
  int gapUs = 2000;
  int clientThreads = 2;
  unsigned proxyThreads = 2;
  unsigned backendThreads = 1;
  std::string nginxWorkers = "auto";
  int nginxKeepalive = 64;  // upstream idle connections per worker; 1 matches our pool of 2 on 2 workers
  std::string nginxBinary = "/usr/sbin/nginx";
  bool keepLogs = false;
  bool proxyLog = true;  // false: our log lines are formatted, then dropped
};

// Reads --name=value options; false (after a message) on a bad one.
bool parseOptions(int argc, char** argv, Options& o);

}  // namespace qm::bench

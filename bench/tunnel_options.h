// The tunnel benchmark's command line: the measuring run, and the client
// mode in which the same program is our gateway client in a process of its
// own (started by the run, so that its memory is its own).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qm::bench {

struct TunnelOptions {
  // The run.
  int rounds = 3;
  double warmup = 0.3;   // seconds before each small-request round is measured
  double seconds = 1.5;  // seconds measured per small-request round
  std::vector<int> concurrencies = {1, 32, 256};
  int bulkMiB = 256;
  int streams = 1000;   // slow answers at once in the memory phase
  int dripCount = 30;   // bytes per slow answer...
  int dripGapMs = 100;  // ...one every this many milliseconds
  int rampMs = 500;     // the slow streams are opened evenly over this (0: in one burst)
  unsigned backendThreads = 1;
  unsigned window = 256 * 1024;  // the gateway's receive window per stream
  bool clientLog = true;         // false: log lines are formatted, then dropped
  bool keepLogs = false;

  // Client mode (--client): connect to `gateway`, serve `models`, run until
  // standard input closes.
  bool clientMode = false;
  std::string gateway;
  std::string key = "quillmere";
  std::map<std::string, std::string> models;
  unsigned ioThreads = 2;  // both modes: our client's io threads
  int coalesceUs = -1;     // both modes: our yamux write coalescing delay (-1: as shipped)
  std::string logPath;     // client mode: where log lines go ("": dropped)
};

// Reads --name=value options; false (after a message) on a bad one.
bool parseTunnelOptions(int argc, char** argv, TunnelOptions& o);

}  // namespace qm::bench

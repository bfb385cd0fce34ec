// The relay benchmark's command line: the measuring run, and the relay mode
// in which the same program is the relay under test (see relay_process.h).
#pragma once

#include <string>
#include <vector>

#include "bench/relay_process.h"

namespace qm::bench {

struct RelayOptions {
  int rounds = 3;
  // Per-chunk delay: paced streams, events split over the rounds.
  int events = 1500;  // per path
  int gapUs = 2000;
  bool anthropic = true;  // also the Anthropic rows
  // Chunks per second: endless streams, events as fast as the socket takes them.
  std::vector<int> concurrencies = {1, 200};
  double warmup = 0.5;   // seconds before each round is counted
  double seconds = 2.0;  // seconds counted per round
  int batch = 1;         // events per provider write
  // Memory: slow streams open at once in a fresh relay process.
  int streams = 500;
  int slowEvents = 40;  // per slow stream...
  int slowGapMs = 100;  // ...one every this many milliseconds
  // The parties.
  int clientThreads = 1;
  unsigned providerThreads = 1;
  unsigned ioThreads = 0;  // the relay's (0: as the program, the number of cores, at least 2)
  bool relayLog = true;    // false: log lines are formatted, then dropped
  bool keepLogs = false;

  // Relay mode (--relay).
  bool relayMode = false;
  RelaySettings relay;
};

// Reads --name=value options; false (after a message) on a bad one.
bool parseRelayOptions(int argc, char** argv, RelayOptions& o);

}  // namespace qm::bench

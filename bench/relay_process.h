// The relay under test, in a process of its own: what the program's core
// sets up for a commercial model (its event loop, the shared provider client
// with its start values, a local proxy per provider type), on free ports
// rather than in the proxy manager's range, so that proxy tests running
// meanwhile are not disturbed.
//
//   qm_relay_bench --relay --target=URL [--types=1,2] [--io-threads=0] [--log=FILE]
// prints "proxy <type> <port>" per type, then "ready"; serves until its
// standard input closes.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace qm::bench {

struct RelaySettings {
  std::string target;              // the provider's base URL
  std::vector<uint16_t> types{1};  // provider types, one proxy each
  unsigned ioThreads = 0;          // 0: as the program (the number of cores, at least 2)
  std::string logPath;             // empty: lines are formatted and dropped
};

// The --relay mode's main.
int runRelayProcess(const RelaySettings& settings);

class RelayProcess {
 public:
  // Starts it and reads its ports; throws when it does not come up.
  RelayProcess(const std::string& selfPath, const RelaySettings& settings);
  ~RelayProcess();

  pid_t pid() const { return process_.pid(); }
  uint16_t port(uint16_t type) const;
  // Closes its standard input and waits for it to end.
  void stop();

 private:
  testing::Subprocess process_;
  std::map<uint16_t, uint16_t> ports_;
  bool stopped_ = false;
};

}  // namespace qm::bench

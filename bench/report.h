// The hop benchmark's tables and its verdict on the goal: "our hop adds no
// more latency than nginx and at least matches its request rate".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::bench {

inline const std::string kDirect = "direct";
inline const std::string kOurs = "quillmere";
inline const std::string kNginx = "nginx";

// One measurement of one path at one concurrency.
struct LoadRound {
  uint64_t requests = 0;
  double seconds = 0;
  uint64_t backendConnections = 0;      // connections the backend accepted meanwhile
  std::optional<double> hopCpuSeconds;  // the proxy's own CPU time, when it has one
  std::vector<int64_t> latenciesNs;

  double rate() const { return seconds > 0 ? double(requests) / seconds : 0; }
};

// One path at one concurrency over all rounds. The figures shown are those of
// the round with the median request rate: background work on the machine
// only ever slows a round down, and the median shrugs off one bad round.
struct LoadCell {
  std::string path;
  int connections = 0;
  uint64_t failures = 0;    // over all rounds
  uint64_t reconnects = 0;  // over all rounds
  std::vector<LoadRound> rounds;

  LoadRound* median();
};

struct StreamCell {
  std::string path;
  std::string error;  // empty when the stream came through whole
  std::vector<int64_t> delaysNs;
};

// Prints the request table; cells are looked up by path and concurrency.
void printLoadTable(std::vector<LoadCell>& cells, const std::vector<int>& concurrencies);
void printStreamTable(std::vector<StreamCell>& cells, int events, int gapUs);
// Prints the verdict and its numbers. Returns whether the goal was met.
bool printGoal(std::vector<LoadCell>& cells, std::vector<StreamCell>& streams,
               const std::vector<int>& concurrencies);

}  // namespace qm::bench

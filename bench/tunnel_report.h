// The tunnel benchmark's tables and its verdict on the goal: "our client is
// ahead of the Go reference client on throughput, small requests and memory".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/process_info.h"
#include "bench/report.h"

namespace qm::bench {

// The paths: kDirect (the load generator talks HTTP to the backend itself),
// kOurs (through our client) and this one (through the Go reference client).
inline const std::string kGoRef = "go-ref";

// One large answer through one path, once per round.
struct BulkCell {
  std::string path;
  std::vector<double> mbps;        // per round
  std::vector<double> cpuSeconds;  // the client's CPU time per round, when it has one
  std::string error;               // the first failure
};

// Many slow answers at once through one client, started fresh for it.
struct MemoryCell {
  std::string path;
  ProcMemory idle;        // connected, before the streams
  long openRssKiB = 0;    // resident once every stream had its answer's head
  long peakKiB = 0;       // VmHWM afterwards
  double cpuSeconds = 0;  // the client's CPU time over the phase
  int64_t completed = 0;
  int64_t failures = 0;
  double seconds = 0;  // the whole phase
  double longest = 0;  // the slowest stream, seconds
  std::string error;
};

void printBulkTable(std::vector<BulkCell>& cells, int mib);
// The small-request cells reuse the hop benchmark's LoadCell; hopCpuSeconds
// there holds the client process's CPU time.
void printSmallTable(std::vector<LoadCell>& cells, const std::vector<int>& concurrencies,
                     size_t requestBytes, size_t answerBytes);
void printMemoryTable(std::vector<MemoryCell>& cells, int streams, int dripCount, int dripGapMs,
                      int rampMs);
// Prints the ratios ours/Go and ours/direct and the verdict; whether the goal was met.
bool printTunnelGoal(std::vector<BulkCell>& bulk, std::vector<LoadCell>& small,
                     std::vector<MemoryCell>& memory, const std::vector<int>& concurrencies);

}  // namespace qm::bench

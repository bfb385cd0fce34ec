// The relay benchmark's figures and how they are printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/relay_options.h"

namespace qm::bench {

// One path of the per-chunk delay table.
struct DelayRow {
  std::string format;  // "openai" or "anthropic"
  std::string path;    // "direct" or "relay"
  uint16_t port = 0;
  std::string target;                 // the request's path
  std::vector<int64_t> delaysNs;      // to the event's closing blank line
  std::vector<int64_t> lineDelaysNs;  // to the line with the stamp
  std::string error;
};

// One round of one path at one concurrency in the chunk rate table.
struct RateRound {
  double chunksPerSecond = 0;
  double megabytesPerSecond = 0;  // body bytes
  double relayCpuShare = 0;       // CPU time / wall time of the round (1 = one core)
  double relayCpuPerChunkUs = 0;
  double providerCpuShare = 0;
  double clientCpuShare = 0;
};

struct RateCell {
  std::string path;  // "direct" or "relay"
  int connections = 0;
  std::vector<RateRound> rounds;
  int failures = 0;
  int lingering = 0;  // provider streams still open 5 s after a round
  std::string firstError;

  // The median over the rounds of one figure.
  double median(double RateRound::*figure) const;
};

struct MemoryFigures {
  int streams = 0;
  long idleKiB = 0;        // after one stream, settled
  long openKiB = 0;        // the most VmRSS seen while all streams were open
  long peakKiB = 0;        // VmHWM at the end
  long afterKiB = 0;       // once they had ended
  double openSeconds = 0;  // how long all of them were open at once
  int completed = 0, failed = 0, cut = 0;
  std::string error;
};

void printDelayTable(std::vector<DelayRow>& rows, const RelayOptions& o);
void printRateTable(const std::vector<RateCell>& cells, const RelayOptions& o);
void printMemory(const MemoryFigures& m, const RelayOptions& o);

}  // namespace qm::bench

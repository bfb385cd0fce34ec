// The load generator: a fixed number of keep-alive connections, each sending
// the same request again as soon as its answer is complete (closed loop),
// spread over a few threads with one epoll loop each. Runs a warm-up, then a
// measuring window; only answers that complete inside the window count.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::bench {

struct LoadSpec {
  uint16_t port = 0;
  int connections = 1;
  int threads = 2;
  std::chrono::milliseconds warmup{500};
  std::chrono::milliseconds measure{3000};
  std::string request;  // the complete request, sent as is
};

struct LoadResult {
  uint64_t requests = 0;             // 2xx answers completed in the window
  uint64_t failures = 0;             // other answers, broken or refused connections
  uint64_t reconnects = 0;           // connections opened again after the start
  double seconds = 0;                // length of the window
  std::vector<int64_t> latenciesNs;  // one per counted request, send to last byte
};

LoadResult runLoad(const LoadSpec& spec);

}  // namespace qm::bench

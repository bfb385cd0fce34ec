// Order statistics over latency samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qm::bench {

// The q-quantile (0..1) of samples by nearest rank; sorts them. 0 when empty.
inline int64_t quantile(std::vector<int64_t>& samples, double q) {
  if (samples.empty()) return 0;
  if (!std::is_sorted(samples.begin(), samples.end())) std::sort(samples.begin(), samples.end());
  size_t rank = size_t(q * double(samples.size()));
  return samples[std::min(rank, samples.size() - 1)];
}

inline double micros(int64_t ns) { return double(ns) / 1000.0; }

}  // namespace qm::bench

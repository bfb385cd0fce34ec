// One request and its whole answer over a fresh blocking connection, with
// each body piece handed over together with the moment it arrived. The
// stream-delay measurement and the start-up checks are built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::bench {

struct ExchangeResult {
  bool ok = false;  // a complete answer arrived
  int status = 0;
  std::string error;
};

using OnPiece = std::function<void(std::string_view piece, std::chrono::steady_clock::time_point)>;

ExchangeResult exchange(uint16_t port, std::string_view request, const OnPiece& onPiece,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The stream test: asks for `events` server-sent events `gapUs` apart and
// returns, per event, arrival time minus the send time stamped in it (ns).
struct StreamResult {
  bool ok = false;
  std::string error;
  std::vector<int64_t> delaysNs;
};
StreamResult measureStream(uint16_t port, int events, int gapUs);

}  // namespace qm::bench

// The relay benchmark's clients: one stream read with the arrival time of
// every event, and many streams read at once by a few epoll loops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_provider.h"

namespace qm::bench {

using Clock = std::chrono::steady_clock;

// A streamed chat completion request for `path` ("/v1/chat/completions", or
// "/v1/messages" to the provider directly in Anthropic's format) asking for
// that shape.
std::string streamRequest(std::string_view path, const StreamShape& shape);

// One stream over a fresh connection: per stamped event, its arrival (the
// moment its closing blank line came) minus the stamp, in ns; and the same
// for the arrival of the line that carries the stamp.
struct DelayResult {
  std::vector<int64_t> delaysNs;
  std::vector<int64_t> lineDelaysNs;
  std::string error;  // empty when the answer came whole with every event
};
DelayResult measureDelays(uint16_t port, const std::string& request, long events);

struct StreamLoadSpec {
  uint16_t port = 0;
  int connections = 1;
  int threads = 1;
  std::string request;  // sent once on each connection
  // Events whose closing blank line arrives in [countFrom, countUntil) count.
  Clock::time_point countFrom, countUntil;
  Clock::time_point stopAt;  // connections still open are closed then
};

struct StreamLoadResult {
  uint64_t eventsInWindow = 0;
  uint64_t bytesInWindow = 0;  // body bytes
  uint64_t events = 0;         // over the whole run
  int completed = 0;           // answers that came whole with status 200
  int cut = 0;                 // still open at stopAt (and closed by us)
  int failed = 0;              // refused, broken, malformed or another status
  double cpuSeconds = 0;       // the client threads' own
  std::string firstError;
};

// Opens the connections and sends the requests (on its own threads), then
// reads until every answer is over or stopAt.
class StreamLoad {
 public:
  explicit StreamLoad(StreamLoadSpec spec);
  ~StreamLoad();
  StreamLoad(const StreamLoad&) = delete;
  StreamLoad& operator=(const StreamLoad&) = delete;

  // Connections whose first event has arrived.
  int started() const { return started_.load(); }
  // Connections that are over (completed, failed or cut).
  int over() const { return over_.load(); }
  // Waits for the threads and adds up their figures.
  StreamLoadResult wait();

  struct Worker;

 private:
  StreamLoadSpec spec_;
  std::atomic<int> started_{0};
  std::atomic<int> over_{0};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace qm::bench

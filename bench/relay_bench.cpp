// The relay benchmark: what our provider relay (a local proxy of a
// commercial model) costs a streamed answer, next to the same fake provider
// read directly. The relay runs in a process of its own, set up as the
// program sets it up; the provider and the clients run here. Everything is
// on this machine over loopback; the numbers are relative to each other.
//
//   1. per-chunk delay of paced streams, direct and through the relay
//      (OpenAI-compatible, and Anthropic with its conversion);
//   2. chunks per second of endless streams at a few concurrencies;
//   3. the relay process's memory with many slow streams open at once.
//
//   qm_relay_bench [--rounds=3] [--events=1500] [--gap-us=2000] [--anthropic=on|off]
//                  [--conc=1,200] [--warmup=0.5] [--seconds=2] [--batch=1]
//                  [--streams=500] [--slow-events=40] [--slow-gap-ms=100]
//                  [--client-threads=1] [--provider-threads=1] [--io-threads=0]
//                  [--relay-log=file|off] [--keep-logs]
//   qm_relay_bench --relay --target=URL [--types=1,2] [--io-threads=0] [--log=FILE]
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/cpu_time.h"
#include "bench/process_info.h"
#include "bench/relay_client.h"
#include "bench/relay_options.h"
#include "bench/relay_process.h"
#include "bench/relay_provider.h"
#include "bench/relay_report.h"
#include "bench/scratch_dir.h"

namespace qm::bench {
namespace {

using namespace std::chrono_literals;

// The OpenAI-style and Anthropic-style request paths on the fake provider.
constexpr char kChat[] = "/v1/chat/completions";
constexpr char kMessages[] = "/v1/messages";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the three measurements against one FakeProvider in this process and a RelayProcess started
// from the same executable, and collects rows for the report.
class Bench {
 public:
  Bench(const RelayOptions& o, std::string dir)
      : o_(o), dir_(std::move(dir)), provider_(o.providerThreads) {}
  int run();

 private:
  // An empty logPath is passed when relay logging is off.
  RelaySettings relaySettings(std::vector<uint16_t> types, const std::string& tag) const {
    return {.target = provider_.url(),
            .types = std::move(types),
            .ioThreads = o_.ioThreads,
            .logPath = o_.relayLog ? dir_ + "/relay-" + tag + ".log" : ""};
  }
  std::string check(uint16_t port, const std::string& target) const;
  void measureDelays(std::vector<DelayRow>& rows) const;
  std::vector<RateCell> measureRates(uint16_t relayPort, pid_t relayPid);
  RateRound rateRound(RateCell& cell, uint16_t port, pid_t relayPid);
  MemoryFigures measureMemory();
  // Waits (up to 5 s) for the provider to have no stream open; how many are left.
  int settle() const;
  void printSetup() const;

  const RelayOptions& o_;
  const std::string dir_;
  FakeProvider provider_;
};

// Empty when a short stream comes through whole.
std::string Bench::check(uint16_t port, const std::string& target) const {
  // A three-event stream with no gap. The result's error text is empty on success.
  return bench::measureDelays(port, streamRequest(target, {.events = 3, .gapUs = 0, .batch = 1}), 3)
      .error;
}

// The events are split over the rounds; every other round in reverse order,
// so that drift hits all paths alike.
void Bench::measureDelays(std::vector<DelayRow>& rows) const {
  for (int round = 0; round < o_.rounds; ++round) {
    // Events are spread with the remainder in the first rounds: 1000 events over 3 rounds gives
    // 334, 333, 333.
    long events = o_.events / o_.rounds + (round < o_.events % o_.rounds ? 1 : 0);
    for (size_t k = 0; k < rows.size(); ++k) {
      // Even rounds go through the rows forward and odd rounds backward.
      DelayRow& row = rows[round % 2 ? rows.size() - 1 - k : k];
      // Port 0 marks a row that failed its check in run.
      if (row.port == 0) continue;
      StreamShape shape{.events = events, .gapUs = o_.gapUs, .batch = 1};
      auto r = bench::measureDelays(row.port, streamRequest(row.target, shape), events);
      row.delaysNs.insert(row.delaysNs.end(), r.delaysNs.begin(), r.delaysNs.end());
      row.lineDelaysNs.insert(row.lineDelaysNs.end(), r.lineDelaysNs.begin(), r.lineDelaysNs.end());
      // Each row keeps only the first error it sees.
      if (!r.error.empty() && row.error.empty()) row.error = r.error;
      std::printf("  round %d  %-9s %-6s %5zu events\n", round + 1, row.format.c_str(),
                  row.path.c_str(), r.delaysNs.size());
    }
  }
}

// Polls every 10 ms, so a count above zero after 5 s shows streams still lingering.
int Bench::settle() const {
  auto until = Clock::now() + 5s;
  while (provider_.activeStreams() > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  return provider_.activeStreams();
}

// One round of endless streams (events 0) at the cell's concurrency. Chunks and bytes are counted
// only between countFrom and countUntil, and loading stops at countUntil.
RateRound Bench::rateRound(RateCell& cell, uint16_t port, pid_t relayPid) {
  StreamLoadSpec spec;
  spec.port = port;
  spec.connections = cell.connections;
  spec.threads = o_.clientThreads;
  spec.request = streamRequest(kChat, {.events = 0, .gapUs = 0, .batch = o_.batch});
  auto start = Clock::now();
  spec.countFrom = start + std::chrono::milliseconds(long(o_.warmup * 1000));
  spec.countUntil = spec.countFrom + std::chrono::milliseconds(long(o_.seconds * 1000));
  spec.stopAt = spec.countUntil;
  // Zero relay CPU baseline for the direct path, whose relayPid is 0.
  double relay0 = relayPid > 0 ? processTreeCpuSeconds(relayPid) : 0;
  double provider0 = provider_.cpuSeconds();
  StreamLoadResult r;
  {
    StreamLoad load(spec);
    r = load.wait();
  }
  // wall includes the warm-up, so CPU shares cover the whole round while the rates cover only the
  // window.
  double wall = secondsSince(start);
  RateRound out;
  double window = o_.seconds;
  out.chunksPerSecond = double(r.eventsInWindow) / window;
  out.megabytesPerSecond = double(r.bytesInWindow) / 1e6 / window;
  out.providerCpuShare = (provider_.cpuSeconds() - provider0) / wall;
  out.clientCpuShare = r.cpuSeconds / wall;
  if (relayPid > 0) {
    double cpu = processTreeCpuSeconds(relayPid) - relay0;
    out.relayCpuShare = cpu / wall;
    // Per-chunk CPU divides by every event of the round, not only those in the window.
    out.relayCpuPerChunkUs = r.events > 0 ? cpu * 1e6 / double(r.events) : 0;
  }
  cell.failures += r.failed;
  if (cell.firstError.empty()) cell.firstError = r.firstError;
  cell.lingering += settle();
  return out;
}

// A cell is built first for each concurrency and each path. Rounds then add one RateRound to each
// cell.
std::vector<RateCell> Bench::measureRates(uint16_t relayPort, pid_t relayPid) {
  std::vector<RateCell> cells;
  for (int conc : o_.concurrencies)
    for (const char* path : {"direct", "relay"}) {
      RateCell& cell = cells.emplace_back();
      cell.path = path;
      cell.connections = conc;
    }
  for (int round = 0; round < o_.rounds; ++round)
    for (int conc : o_.concurrencies)
      for (int k = 0; k < 2; ++k) {
        // In even rounds direct goes first and relay second, and in odd rounds the order is
        // swapped.
        bool relay = (k == 1) != (round % 2 == 1);
        // Always found, because the loop above built a cell for every concurrency and path.
        RateCell& cell = *std::find_if(cells.begin(), cells.end(), [&](const RateCell& c) {
          return c.connections == conc && (c.path == "relay") == relay;
        });
        RateRound r =
            relay ? rateRound(cell, relayPort, relayPid) : rateRound(cell, provider_.port(), 0);
        std::printf("  round %d  %-6s conc %-3d %10.0f chunks/s\n", round + 1, cell.path.c_str(),
                    conc, r.chunksPerSecond);
        cell.rounds.push_back(r);
      }
  return cells;
}

// A fresh relay, idle after one stream, then the slow streams all at once.
MemoryFigures Bench::measureMemory() {
  MemoryFigures m;
  m.streams = o_.streams;
  // A relay started just for this measurement, serving provider type 1 only.
  RelayProcess relay(selfPath(), relaySettings({1}, "memory"));
  if (std::string problem = check(relay.port(1), kChat); !problem.empty()) {
    m.error = "the fresh relay does not answer: " + problem;
    return m;
  }
  // A short pause after the check before the idle RSS is read.
  std::this_thread::sleep_for(300ms);
  m.idleKiB = readProcMemory(relay.pid()).rssKiB;

  StreamLoadSpec spec;
  spec.port = relay.port(1);
  spec.connections = o_.streams;
  spec.threads = o_.clientThreads;
  spec.request = streamRequest(
      kChat, {.events = o_.slowEvents, .gapUs = long(o_.slowGapMs) * 1000, .batch = 1});
  auto start = Clock::now();
  spec.countFrom = start;
  // Deadline: slow events times gap plus 20 s. For example, 40 × 100 ms gives 4 s + 20 s = 24 s.
  spec.countUntil = spec.stopAt =
      start + std::chrono::milliseconds(long(o_.slowEvents) * o_.slowGapMs) + 20s;
  long maxWhileAnyOpen = 0;
  std::optional<Clock::time_point> allOpen;
  {
    StreamLoad load(spec);
    // Samples RSS every 50 ms until every stream is over or the deadline passes.
    while (load.over() < o_.streams && Clock::now() < spec.stopAt) {
      long rss = readProcMemory(relay.pid()).rssKiB;
      // Only samples taken before any stream has ended count. openKiB also needs every stream to
      // have started.
      if (load.over() == 0) {
        maxWhileAnyOpen = std::max(maxWhileAnyOpen, rss);
        if (load.started() == o_.streams) {
          if (!allOpen) allOpen = Clock::now();
          m.openKiB = std::max(m.openKiB, rss);
          m.openSeconds = secondsSince(*allOpen);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    StreamLoadResult r = load.wait();
    m.completed = r.completed;
    m.failed = r.failed;
    m.cut = r.cut;
    if (!r.firstError.empty()) m.error = "first failure: " + r.firstError;
  }
  // When all streams were never open at once, the largest sample taken while any was open is
  // reported instead, with a note.
  if (m.openKiB == 0) {
    m.openKiB = maxWhileAnyOpen;
    if (m.error.empty()) m.error = "the streams were never all open at once; max while any open";
  }
  // VmHWM is kept lazily by the kernel and may trail the VmRSS sampled a moment before.
  m.peakKiB = std::max(readProcMemory(relay.pid()).peakKiB, m.openKiB);
  // Waits for the provider's streams to close, then pauses briefly before the after-load RSS.
  settle();
  std::this_thread::sleep_for(500ms);
  m.afterKiB = readProcMemory(relay.pid()).rssKiB;
  relay.stop();
  return m;
}

void Bench::printSetup() const {
  utsname uts{};
  ::uname(&uts);
  std::printf("Quillmere provider relay benchmark (loopback, %s %s, %u cores)\n", uts.sysname,
              uts.release, std::thread::hardware_concurrency());
  std::printf("  provider  fake, %s, %u thread(s), Asio; SSE in OpenAI and Anthropic formats\n",
              provider_.url().c_str(), o_.providerThreads);
  std::string threads = o_.ioThreads == 0 ? "as the program's (one per core, at least 2)"
                                          : std::to_string(o_.ioThreads);
  std::printf(
      "  relay     our ModelProxy (commercial, provider types 1 and 2) in its own process;\n"
      "            io threads %s; the shared provider\n"
      "            client with its start values, on its own thread; log lines %s\n",
      threads.c_str(), o_.relayLog ? "to a file" : "dropped");
  std::printf("  client    %d epoll thread(s) for many streams, one blocking reader for delays\n",
              o_.clientThreads);
  std::ifstream loadavg("/proc/loadavg");
  std::string l1, l5;
  loadavg >> l1 >> l5;
  std::printf(
      "  load average at start %s (1 min), %s (5 min); provider, relay and client share the\n"
      "  cores: compare the rows, not the absolute numbers.\n\n",
      l1.c_str(), l5.c_str());
}

int Bench::run() {
  printSetup();
  int exitCode = 0;
  std::vector<DelayRow> rows;
  std::vector<RateCell> rates;
  {
    // One relay serves both provider types, and port(1) and port(2) are its listeners for each.
    RelayProcess relay(selfPath(), relaySettings({1, 2}, "load"));
    auto addRow = [&rows](const char* format, const char* path, uint16_t port, const char* target) {
      DelayRow& row = rows.emplace_back();
      row.format = format;
      row.path = path;
      row.port = port;
      row.target = target;
    };
    addRow("openai", "direct", provider_.port(), kChat);
    addRow("openai", "relay", relay.port(1), kChat);
    if (o_.anthropic) {
      addRow("anthropic", "direct", provider_.port(), kMessages);
      // The Anthropic relay row still sends the chat path, on the type 2 port.
      addRow("anthropic", "relay", relay.port(2), kChat);
    }
    for (auto& row : rows) {
      // A failed row is reported, gets port 0 so later steps skip it, and makes the exit code 1.
      std::string problem = row.port == 0 ? "no port" : check(row.port, row.target);
      if (problem.empty()) continue;
      std::printf("  %s %s does not answer properly: %s\n", row.format.c_str(), row.path.c_str(),
                  problem.c_str());
      row.error = problem;
      row.port = 0;
      exitCode = 1;
    }
    measureDelays(rows);
    // Rates need both OpenAI rows, direct and relay, working.
    if (rows[0].port != 0 && rows[1].port != 0) rates = measureRates(relay.port(1), relay.pid());
    relay.stop();
  }
  // Runs after the load relay has stopped, so its memory figures come from a separate fresh
  // process.
  MemoryFigures memory = measureMemory();

  printDelayTable(rows, o_);
  printRateTable(rates, o_);
  printMemory(memory, o_);

  // Exit code 1 when any row has no delays, any rate cell has no rounds or a zero median, there
  // are no rates at all, or the memory run has no idle reading or no completed stream.
  for (auto& r : rows)
    if (r.delaysNs.empty()) exitCode = 1;
  for (auto& c : rates)
    if (c.rounds.empty() || c.median(&RateRound::chunksPerSecond) == 0) exitCode = 1;
  if (rates.empty() || memory.idleKiB == 0 || memory.completed == 0) exitCode = 1;
  return exitCode;
}

int runBench(const RelayOptions& o) {
  raiseFileLimit();
  // The bench runs inside a scratch directory tagged "relay". keepLogs is passed along with it.
  return inScratchDir("relay", o.keepLogs, [&](const std::string& dir) {
    Bench bench(o, dir);
    return bench.run();
  });
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  qm::bench::RelayOptions options;
  // Exit code 2 for bad options.
  if (!qm::bench::parseRelayOptions(argc, argv, options)) return 2;
  // In relay mode this same executable acts as the relay child that RelayProcess starts through
  // selfPath.
  if (options.relayMode) return qm::bench::runRelayProcess(options.relay);
  // Line buffering makes each progress line appear as it is printed, even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return qm::bench::runBench(options);
}

// The tunnel benchmark: how our gateway client forwards the gateway's
// requests, next to a reference client written in Go (hashicorp/yamux and
// net/http, bench/go/refclient) and to the backend reached directly. A Go
// load generator plays the gateway (bench/go/loadgen): it takes both
// clients' connections and drives every measurement itself. Each client is a
// process of its own; its model base URLs point straight at the backends
// here, so the hop measured is the tunnel alone. Everything runs on this
// machine over loopback; the numbers are relative to each other.
//
//   qm_tunnel_bench [--rounds=3] [--warmup=0.3] [--seconds=1.5] [--conc=1,32,256]
//                   [--bulk-mib=256] [--streams=1000] [--drip-count=30] [--drip-gap-ms=100]
//                   [--ramp-ms=500]
//                   [--io-threads=2] [--coalesce-us=N] [--backend-threads=1] [--window=262144]
//                   [--client-log=file|off] [--keep-logs]
//   qm_tunnel_bench --client --gateway=HOST:PORT --model=NAME=URL... [--key=quillmere]
//                   [--io-threads=2] [--coalesce-us=N] [--log=FILE]   (our client alone)
// --coalesce-us sets our yamux write coalescing delay (default: as shipped).
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/backend.h"
#include "bench/cpu_time.h"
#include "bench/paced_backend.h"
#include "bench/process_info.h"
#include "bench/scratch_dir.h"
#include "bench/tunnel_client.h"
#include "bench/tunnel_options.h"
#include "bench/tunnel_peers.h"
#include "bench/tunnel_report.h"
#include "bench/workload.h"

namespace qm::bench {
namespace {

using namespace std::chrono_literals;

// The JSON body of the hop benchmark's small request.
std::string smallBody() {
  // The body is everything after the blank line ("\r\n\r\n") that ends the request head.
  std::string request = smallRequest();
  return request.substr(request.find("\r\n\r\n") + 4);
}

size_t smallAnswerBodyBytes() {
  const std::string& answer = smallAnswer();
  // The answer's size minus its head and the four bytes of the blank line. It is passed to the
  // load generator as "expect", the body size each answer must have.
  return answer.size() - (answer.find("\r\n\r\n") + 4);
}

// Runs the tunnel benchmark's phases in a fixed order: start the clients, check every path,
// measure bulk, measure small requests, stop the clients, then measure memory on fresh clients.
// Results are printed only at the end. It owns the two backends and the load generator for the
// whole run.
class Bench {
 public:
  Bench(const TunnelOptions& o, std::string dir)
      : o_(o),
        dir_(std::move(dir)),
        backend_(o.backendThreads),
        loadgen_(QM_BENCH_LOADGEN, o.window) {}

  int run();

 private:
  // The client of a path, connected; nothing (after a message) when it did not come up.
  std::unique_ptr<ClientProcess> startClient(const std::string& path, const std::string& tag);
  // Returns the CPU seconds of the client's process tree, or 0 without a client. CPU deltas are
  // therefore recorded only for paths that have a client.
  double cpu(const ClientProcess* client) const {
    return client ? processTreeCpuSeconds(client->pid()) : 0;
  }
  std::vector<std::string> order(const std::vector<std::string>& paths, int round) const;
  std::string checkPath(const std::string& path);
  std::vector<BulkCell> measureBulk(const std::vector<std::string>& paths);
  std::vector<LoadCell> measureSmall(const std::vector<std::string>& paths);
  MemoryCell measureMemory(const std::string& path);
  void printSetup() const;

  const TunnelOptions& o_;
  const std::string dir_;
  Backend backend_;     // small answers
  PacedBackend paced_;  // the large answer and the slow ones
  Loadgen loadgen_;
  // Holds the load-phase clients between the bulk and small phases. `run` clears it before the
  // memory phase.
  std::map<std::string, std::unique_ptr<ClientProcess>> clients_;  // by path
  std::map<std::string, std::string> firstErrors_;                 // by path
};

std::unique_ptr<ClientProcess> Bench::startClient(const std::string& path, const std::string& tag) {
  // The log goes to `<dir>/<path>-<tag>.log`, for example `<dir>/quillmere-load.log`. It is empty
  // when client logging is off.
  std::string log = o_.clientLog ? dir_ + "/" + path + "-" + tag + ".log" : "";
  std::vector<std::string> argv;
  // Our client is this same executable run with `--client`. Every other path runs the reference
  // binary with single-dash flags. Both map model "m" to the small-answer backend and "x" to the
  // paced one.
  if (path == kOurs) {
    argv = {selfPath(),
            "--client",
            "--gateway=" + loadgen_.address(),
            "--key=" + path,
            "--model=m=" + backend_.url(),
            "--model=x=" + paced_.url(),
            "--io-threads=" + std::to_string(o_.ioThreads)};
    if (!log.empty()) argv.push_back("--log=" + log);
    if (o_.coalesceUs >= 0) argv.push_back("--coalesce-us=" + std::to_string(o_.coalesceUs));
  } else {
    argv = {QM_BENCH_REFCLIENT, "-gateway=" + loadgen_.address(), "-key=" + path,
            "-model=m=" + backend_.url(), "-model=x=" + paced_.url()};
    if (!log.empty()) argv.push_back("-log=" + log);
  }
  auto client = std::make_unique<ClientProcess>(path, argv);
  // The process is started first; only a session appearing at the load generator within 10 s
  // counts as coming up. Otherwise a message is printed and null is returned.
  if (!loadgen_.waitSession(path, 10s)) {
    std::printf("  %s: the client did not connect\n", path.c_str());
    return nullptr;
  }
  return client;
}

// Every other round in reverse, so that drift hits all paths alike.
std::vector<std::string> Bench::order(const std::vector<std::string>& paths, int round) const {
  std::vector<std::string> out = paths;
  // For example, {direct, quillmere, goref} is run in that order in round 0 and reversed in round
  // 1.
  if (round % 2) std::reverse(out.begin(), out.end());
  return out;
}

// Empty when a few small requests and a 1 MiB answer come through whole.
std::string Bench::checkPath(const std::string& path) {
  // A short check: 2 connections for 0.2 s with no warm-up. The backend URL is given so that the
  // direct path can reach it.
  Json small = loadgen_.run({{"cmd", "small"},
                             {"via", path},
                             {"model", "m"},
                             {"path", "/v1/chat/completions"},
                             {"method", "POST"},
                             {"body", smallBody()},
                             {"expect", smallAnswerBodyBytes()},
                             {"conc", 2},
                             {"warmup", 0},
                             {"seconds", 0.2},
                             {"direct", backend_.url()}},
                            10s);
  // "failed" means the run itself did not complete. Failures above 0 mean some answers came back
  // wrong.
  if (small.value("failed", false)) return small.value("error", "");
  if (small.value("failures", 0) > 0) return "small request: " + small.value("error", "");
  Json bulk = loadgen_.run({{"cmd", "bulk"},
                            {"via", path},
                            {"model", "x"},
                            {"path", "/bulk?bytes=1048576"},
                            {"direct", paced_.url()}},
                           20s);
  if (bulk.contains("error")) return "1 MiB answer: " + bulk.value("error", "");
  // The bulk answer must be exactly 1048576 bytes, that is 1 MiB.
  if (bulk.value("bytes", 0) != 1048576)
    return "1 MiB answer came as " + std::to_string(bulk.value("bytes", 0)) + " bytes";
  return "";
}

std::vector<BulkCell> Bench::measureBulk(const std::vector<std::string>& paths) {
  std::vector<BulkCell> cells;
  for (auto& p : paths) cells.push_back({.path = p, .mbps = {}, .cpuSeconds = {}, .error = ""});
  // Converts MiB to bytes by shifting left 20 bits. For example, 256 becomes 268435456.
  const int64_t bytes = int64_t(o_.bulkMiB) << 20;
  for (int round = 0; round < o_.rounds; ++round)
    for (const auto& path : order(paths, round)) {
      // The dereference relies on `cells` having been built from the same `paths`, so a match
      // always exists.
      BulkCell& cell = *std::find_if(cells.begin(), cells.end(),
                                     [&](const BulkCell& c) { return c.path == path; });
      // `count` is checked first so that `operator[]` does not insert a null entry for the direct
      // path.
      ClientProcess* client = clients_.count(path) ? clients_[path].get() : nullptr;
      double cpu0 = cpu(client);
      Json r = loadgen_.run({{"cmd", "bulk"},
                             {"via", path},
                             {"model", "x"},
                             {"path", "/bulk?bytes=" + std::to_string(bytes)},
                             {"direct", paced_.url()},
                             {"timeout", 60}},
                            90s);
      double cpu1 = cpu(client);
      std::string error = r.value("error", "");
      // A run that reports no error but a wrong byte count is still treated as failed.
      if (error.empty() && r.value("bytes", int64_t(0)) != bytes)
        error = "got " + std::to_string(r.value("bytes", int64_t(0))) + " bytes";
      if (!error.empty()) {
        // Only a cell's first error is kept. A failed round adds neither a rate nor a CPU sample.
        if (cell.error.empty()) cell.error = error;
        std::printf("  round %d  %-10s bulk failed: %s\n", round + 1, path.c_str(), error.c_str());
        continue;
      }
      // Rate in decimal MB/s. For example, 268435456 bytes in 0.5 s gives about 536.9 MB/s. The
      // seconds default to 1.0 when the reply lacks them.
      double mbps = double(bytes) / 1e6 / r.value("seconds", 1.0);
      cell.mbps.push_back(mbps);
      if (client) cell.cpuSeconds.push_back(cpu1 - cpu0);
      std::printf("  round %d  %-10s bulk %8.0f MB/s\n", round + 1, path.c_str(), mbps);
    }
  return cells;
}

std::vector<LoadCell> Bench::measureSmall(const std::vector<std::string>& paths) {
  std::vector<LoadCell> cells;
  for (int conc : o_.concurrencies)
    for (const auto& path : paths) {
      LoadCell cell;
      cell.path = path;
      cell.connections = conc;
      cells.push_back(std::move(cell));
    }
  const std::string body = smallBody();
  for (int round = 0; round < o_.rounds; ++round)
    for (int conc : o_.concurrencies)
      for (const auto& path : order(paths, round)) {
        LoadCell& cell = *std::find_if(cells.begin(), cells.end(), [&](const LoadCell& c) {
          return c.path == path && c.connections == conc;
        });
        ClientProcess* client = clients_.count(path) ? clients_[path].get() : nullptr;
        // Snapshot of the backend's accepted-connection count. The difference after the run gives
        // the connections opened during this cell.
        uint64_t accepted = backend_.connectionsAccepted();
        double cpu0 = cpu(client);
        Json r =
            loadgen_.run({{"cmd", "small"},
                          {"via", path},
                          {"model", "m"},
                          {"path", "/v1/chat/completions"},
                          {"method", "POST"},
                          {"body", body},
                          {"expect", smallAnswerBodyBytes()},
                          {"conc", conc},
                          {"warmup", o_.warmup},
                          {"seconds", o_.seconds},
                          {"direct", backend_.url()}},
                         std::chrono::milliseconds(long((o_.warmup + o_.seconds) * 1000)) + 30s);
        double cpu1 = cpu(client);
        // A failed run adds no round. A cell left without rounds makes `run` return exit code 1.
        if (r.value("failed", false)) {
          std::printf("  round %d  %-10s conc %-3d failed: %s\n", round + 1, path.c_str(), conc,
                      r.value("error", "").c_str());
          continue;
        }
        LoadRound figures;
        figures.latenciesNs = r.value("latencies", std::vector<int64_t>{});
        // The request count is the number of latency samples returned.
        figures.requests = figures.latenciesNs.size();
        figures.seconds = r.value("seconds", 0.0);
        figures.backendConnections = backend_.connectionsAccepted() - accepted;
        if (client) figures.hopCpuSeconds = cpu1 - cpu0;
        cell.failures += r.value("failures", uint64_t(0));
        std::string error = r.value("error", "");
        // Keyed by path across all rounds and concurrencies, so only the earliest error of each
        // path is kept.
        if (!error.empty() && !firstErrors_.count(path)) firstErrors_[path] = error;
        std::printf("  round %d  %-10s conc %-3d %9.0f req/s\n", round + 1, path.c_str(), conc,
                    figures.rate());
        cell.rounds.push_back(std::move(figures));
      }
  return cells;
}

// A fresh client, connected and idle, then the slow answers all at once.
MemoryCell Bench::measureMemory(const std::string& path) {
  MemoryCell cell;
  cell.path = path;
  auto client = startClient(path, "memory");
  if (!client) {
    cell.error = "the client did not connect";
    return cell;
  }
  // Waits 200 ms after connecting, then reads the idle memory.
  std::this_thread::sleep_for(200ms);  // settled after connecting
  cell.idle = readProcMemory(client->pid());
  double cpu0 = cpu(client.get());
  std::string dripPath =
      "/drip?count=" + std::to_string(o_.dripCount) + "&gap_ms=" + std::to_string(o_.dripGapMs);
  // Each "open" event from the load generator re-reads the client's resident size. The last such
  // event sets `openRssKiB`.
  Json r = loadgen_.run({{"cmd", "slow"},
                         {"via", path},
                         {"model", "x"},
                         {"path", dripPath},
                         {"streams", o_.streams},
                         {"rampMs", o_.rampMs},
                         {"timeout", 60}},
                        90s, [&](const Json& e) {
                          if (e.value("event", "") == "open")
                            cell.openRssKiB = readProcMemory(client->pid()).rssKiB;
                        });
  cell.cpuSeconds = cpu(client.get()) - cpu0;
  cell.peakKiB = readProcMemory(client->pid()).peakKiB;
  cell.completed = r.value("completed", int64_t(0));
  cell.failures = r.value("failures", int64_t(0));
  cell.seconds = r.value("seconds", 0.0);
  cell.longest = r.value("longest", 0.0);
  cell.error = r.value("error", "");
  // A failed run zeroes `peakKiB`, and `run` counts a zero peak as a failure.
  if (r.value("failed", false)) cell.peakKiB = 0;
  // The client is stopped only after its peak memory has been read.
  client->stop();
  return cell;
}

void Bench::printSetup() const {
  utsname uts{};
  ::uname(&uts);
  std::printf("Quillmere gateway tunnel benchmark (loopback, %s %s, %u cores)\n", uts.sysname,
              uts.release, std::thread::hardware_concurrency());
  std::printf("  gateway    Go load generator (hashicorp/yamux server), 127.0.0.1:%u, window %u\n",
              loadgen_.port(), o_.window);
  std::printf("  backends   small answers %s (%u thread(s)); large and slow answers %s\n",
              backend_.url().c_str(), o_.backendThreads, paced_.url().c_str());
  std::string coalesce =
      o_.coalesceUs >= 0 ? std::to_string(o_.coalesceUs) + " us (--coalesce-us)" : "as shipped";
  std::printf(
      "  %-10s our GatewayClient in its own process, %u io threads, log lines %s,"
      " yamux write coalescing %s\n",
      kOurs.c_str(), o_.ioThreads, o_.clientLog ? "to a file" : "dropped", coalesce.c_str());
  std::printf(
      "  %-10s Go reference (hashicorp/yamux client, net/http, 100 idle conns), log lines %s\n",
      kGoRef.c_str(), o_.clientLog ? "to a file" : "dropped");
  std::printf("  %-10s the load generator's own net/http straight to the backend\n",
              kDirect.c_str());
  std::printf("  %d round(s); small: %.1f s measured after %.1f s warm-up; paths take turns\n",
              o_.rounds, o_.seconds, o_.warmup);
  // Reads the first two fields of /proc/loadavg, the 1- and 5-minute load averages.
  std::ifstream loadavg("/proc/loadavg");
  std::string l1, l5;
  loadavg >> l1 >> l5;
  std::printf(
      "  load average at start %s (1 min), %s (5 min); load generator, client and"
      " backend share the cores:\n  compare the rows, not the absolute numbers.\n\n",
      l1.c_str(), l5.c_str());
}

int Bench::run() {
  printSetup();
  int exitCode = 0;
  // The direct path is always measured. A client path joins only if its client connects; a failed
  // one sets exit code 1, but the run goes on.
  std::vector<std::string> paths = {kDirect};
  for (const auto& path : {kOurs, kGoRef})
    if (auto c = startClient(path, "load")) {
      clients_[path] = std::move(c);
      paths.push_back(path);
    } else {
      exitCode = 1;
    }
  // Iterates with the iterator returned by `erase`, so it never skips a path. A path that fails
  // the check leaves both `paths` and `clients_`.
  for (auto it = paths.begin(); it != paths.end();) {
    std::string problem = checkPath(*it);
    if (problem.empty()) {
      ++it;
      continue;
    }
    std::printf("  %s does not answer properly: %s\n", it->c_str(), problem.c_str());
    clients_.erase(*it);
    it = paths.erase(it);
    exitCode = 1;
  }

  std::vector<BulkCell> bulk = measureBulk(paths);
  std::vector<LoadCell> small = measureSmall(paths);
  // The peak is read before each client stops, so it covers the bulk and small phases.
  std::map<std::string, ProcMemory> loadPeaks;
  for (auto& [path, client] : clients_) {
    loadPeaks[path] = readProcMemory(client->pid());
    client->stop();
  }
  clients_.clear();

  std::vector<MemoryCell> memory;
  // The memory phase starts fresh clients for both client paths, even ones dropped earlier. A
  // client that does not connect yields a cell carrying an error.
  for (const auto& path : {kOurs, kGoRef}) memory.push_back(measureMemory(path));

  printBulkTable(bulk, o_.bulkMiB);
  printSmallTable(small, o_.concurrencies, smallBody().size(), smallAnswerBodyBytes());
  for (auto& [path, error] : firstErrors_)
    std::printf("  %s: first failed request: %s\n", path.c_str(), error.c_str());
  printMemoryTable(memory, o_.streams, o_.dripCount, o_.dripGapMs, o_.rampMs);
  for (auto& [path, m] : loadPeaks)
    std::printf("  %-10s peak resident over the throughput and small-request phases: %.1f MiB\n",
                path.c_str(), double(m.peakKiB) / 1024.0);
  printTunnelGoal(bulk, small, memory, o_.concurrencies);
  std::printf(
      "\nNotes: client-cpu is the client process's own CPU time (user + system); be-conns counts"
      " connections\n       the backend accepted during the cell; errors are failed answers."
      " Memory is VmRSS/VmHWM.\n");

  // Exit code 1 also results when any bulk cell has no sample, any small cell has no successful
  // median round, or any memory cell has a zero peak.
  for (auto& c : bulk)
    if (c.mbps.empty()) exitCode = 1;
  for (auto& c : small)
    if (!c.median() || c.median()->requests == 0) exitCode = 1;
  for (auto& m : memory)
    if (m.peakKiB == 0) exitCode = 1;
  return exitCode;
}

int runBench(const TunnelOptions& o) {
  // Runs inside a fresh scratch folder, which is kept when `--keep-logs` was given. An exception
  // thrown by the bench becomes exit code 1.
  return inScratchDir("tunnel", o.keepLogs, [&](const std::string& dir) {
    Bench bench(o, dir);
    return bench.run();
  });
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  qm::bench::TunnelOptions options;
  // Returns exit code 2 when the options cannot be parsed. Client mode runs our tunnel client
  // alone, without the benchmark.
  if (!qm::bench::parseTunnelOptions(argc, argv, options)) return 2;
  if (options.clientMode) return qm::bench::runTunnelClient(options);
  // Line buffering makes each progress line appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return qm::bench::runBench(options);
}

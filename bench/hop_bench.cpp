// The hop benchmark: how much a request pays for passing through our local
// model proxy, next to the backend reached directly and to nginx set up as a
// streaming reverse proxy in front of the same backend. Everything runs on
// this machine over loopback; the numbers are relative to each other.
//
//   qm_hop_bench [--seconds=1.5] [--warmup=0.5] [--rounds=5] [--events=300]
//                [--gap-us=2000] [--client-threads=2] [--proxy-threads=2]
//                [--backend-threads=1] [--nginx-workers=auto] [--nginx=/usr/sbin/nginx]
//                [--proxy-log=file|off] [--keep-logs]
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bench/backend.h"
#include "bench/cpu_time.h"
#include "bench/exchange.h"
#include "bench/load_client.h"
#include "bench/nginx_runner.h"
#include "bench/options.h"
#include "bench/report.h"
#include "bench/scratch_dir.h"
#include "bench/socket_util.h"
#include "bench/workload.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/proxies/model_proxy.h"

namespace qm::bench {
namespace {

// Our log lines go to a file, as they would from the program's standard error
// (or nowhere, to see what writing them costs).
class LogFile {
 public:
  // Opens in append mode only when write is true; the sink is installed either way, so proxy
  // errors are counted with logging off too.
  LogFile(const std::string& path, bool write)
      : file_(write ? std::fopen(path.c_str(), "a") : nullptr) {
    log::setSink([this](std::string_view line) {
      if (file_) {
        std::fwrite(line.data(), 1, line.size(), file_);
        // Flushed per line so the file holds every line written so far even if the run is cut
        // short.
        std::fflush(file_);
      }
      if (line.find("proxy error") != std::string_view::npos) errors_++;
    });
  }
  ~LogFile() {
    // The sink is removed before the file is closed, so no line can reach a closed FILE.
    log::setSink(nullptr);
    if (file_) std::fclose(file_);
  }
  uint64_t errors() const { return errors_; }

 private:
  std::FILE* file_;
  uint64_t errors_ = 0;  // counted under the log's own lock
};

// cpu returns nullopt for a path with no hop, and then no hop CPU is recorded for its rounds.
struct Path {
  std::string name;
  uint16_t port;
  std::function<std::optional<double>()> cpu;  // the hop's CPU seconds so far
};

// Every path at every concurrency, in rounds; the rounds' figures add up.
std::vector<LoadCell> measureLoad(std::vector<Path>& paths, const Backend& backend,
                                  const std::vector<int>& concurrencies, const Options& o) {
  // Cells are created up front in concurrency-major order, so the table keeps one row order
  // whichever order paths run in.
  std::vector<LoadCell> cells;
  for (int conc : concurrencies)
    for (auto& p : paths) {
      LoadCell cell;
      cell.path = p.name;
      cell.connections = conc;
      cells.push_back(std::move(cell));
    }
  LoadSpec spec;
  spec.threads = o.clientThreads;
  spec.warmup = std::chrono::milliseconds(long(o.warmup * 1000));
  spec.measure = std::chrono::milliseconds(long(o.seconds * 1000));
  // The same request and timing serve every cell; only port and connections change per run.
  spec.request = smallRequest();
  for (int round = 0; round < o.rounds; ++round) {
    for (int conc : concurrencies) {
      // Every other round in reverse order, so that drift hits all paths alike.
      std::vector<Path*> order;
      for (auto& p : paths) order.push_back(&p);
      if (round % 2) std::reverse(order.begin(), order.end());
      for (Path* p : order) {
        // Always found, since cells were built from the same paths and concurrencies.
        LoadCell& cell = *std::find_if(cells.begin(), cells.end(), [&](const LoadCell& c) {
          return c.path == p->name && c.connections == conc;
        });
        spec.port = p->port;
        spec.connections = conc;
        // The backend's accept count and the hop's CPU are sampled right around runLoad, so the
        // differences belong to this run alone.
        uint64_t accepted = backend.connectionsAccepted();
        auto cpu0 = p->cpu();
        LoadResult r = runLoad(spec);
        auto cpu1 = p->cpu();
        cell.failures += r.failures;
        cell.reconnects += r.reconnects;
        LoadRound figures;
        figures.requests = r.requests;
        figures.seconds = r.seconds;
        figures.backendConnections = backend.connectionsAccepted() - accepted;
        if (cpu0 && cpu1) figures.hopCpuSeconds = *cpu1 - *cpu0;
        figures.latenciesNs = std::move(r.latenciesNs);
        cell.rounds.push_back(std::move(figures));
        // Guarded against zero seconds so a failed run prints 0 req/s.
        std::printf("  round %d  %-10s conc %-3d %9.0f req/s\n", round + 1, p->name.c_str(), conc,
                    r.seconds > 0 ? double(r.requests) / r.seconds : 0);
      }
    }
  }
  return cells;
}

// The streamed answer through every path.
std::vector<StreamCell> measureStreams(std::vector<Path>& paths, const Options& o) {
  // The events are split over the rounds, paths taking turns as above.
  std::vector<StreamCell> streams;
  // One stream cell per path in paths order, so streams[i] matches paths[i] below.
  for (auto& p : paths) streams.push_back({.path = p.name, .error = "", .delaysNs = {}});
  for (int round = 0; round < o.rounds; ++round) {
    // Events are spread over rounds, the first ones taking the remainder: 302 events over 5 rounds
    // give 61, 61, 60, 60, 60.
    int events = o.events / o.rounds + (round < o.events % o.rounds ? 1 : 0);
    // With fewer events than rounds, later rounds get zero and run nothing.
    for (size_t k = 0; k < paths.size() && events > 0; ++k) {
      // On odd rounds k counts from the last path, the same alternation as in measureLoad.
      size_t i = round % 2 ? paths.size() - 1 - k : k;
      StreamResult r = measureStream(paths[i].port, events, o.gapUs);
      StreamCell& cell = streams[i];
      // Delays from a failed run are still kept; only the first error per path is recorded.
      cell.delaysNs.insert(cell.delaysNs.end(), r.delaysNs.begin(), r.delaysNs.end());
      if (!r.ok && cell.error.empty()) cell.error = r.error;
    }
  }
  return streams;
}

// What runs where, and what may skew the figures.
void printSetup(const Options& o, const Backend& backend, const proxies::ModelProxy* proxy,
                const std::string& proxyError, const Nginx* nginx, const NginxSettings& ns,
                const std::string& nginxError) {
  utsname uts{};
  ::uname(&uts);
  std::printf("Quillmere local proxy hop benchmark (loopback, %s %s, %u cores)\n", uts.sysname,
              uts.release, std::thread::hardware_concurrency());
  std::printf("  backend    127.0.0.1:%u, %u thread(s)\n", backend.port(), o.backendThreads);
  if (proxy)
    std::printf("  quillmere  %s (ModelProxy), %u io threads, log lines %s\n",
                proxy->LocalURL.c_str(), o.proxyThreads,
                o.proxyLog ? "to a file" : "discarded (--proxy-log=off)");
  else
    std::printf("  quillmere  NOT STARTED: %s\n", proxyError.c_str());
  if (nginx)
    std::printf(
        "  nginx      127.0.0.1:%u, nginx %s, worker_processes %s, upstream keepalive %d,"
        " access log to a file\n",
        nginx->port(), nginx->version().c_str(),
        ns.workers == "auto"
            ? ("auto = " + std::to_string(std::thread::hardware_concurrency())).c_str()
            : ns.workers.c_str(),
        ns.upstreamKeepalive);
  else
    std::printf("  nginx      NOT STARTED: %s\n", nginxError.c_str());
  std::printf(
      "  client     %d threads, keep-alive; %d round(s) x %.1f s per cell after %.1f s "
      "warm-up;\n             each cell shows its median round, paths take turns within a round\n",
      o.clientThreads, o.rounds, o.seconds, o.warmup);
  // The first two fields of /proc/loadavg are the 1- and 5-minute averages.
  std::ifstream loadavg("/proc/loadavg");
  std::string l1, l5;
  loadavg >> l1 >> l5;
  std::printf(
      "  load average at start %s (1 min), %s (5 min): other work on the machine skews"
      " the figures\n",
      l1.c_str(), l5.c_str());
  std::printf(
      "  All of it shares this machine's cores: compare the rows, not the absolute"
      " numbers.\n\n");
}

int run(const Options& o, const std::string& dir) {
  int exitCode = 0;
  {
    // Declared first so it is destroyed last, after the backend, runtime, proxy and nginx of this
    // block; run returns only once all of them are gone.
    LogFile logFile(dir + "/quillmere.log", o.proxyLog);
    Backend backend(o.backendThreads);

    // Taken after the backend's threads exist, so the ids that appear once Runtime is built are
    // the proxy's io threads alone; their CPU is the hop's CPU.
    auto before = ownThreadIds();
    qm::Runtime runtime(o.proxyThreads);
    std::vector<pid_t> proxyThreads;
    for (pid_t t : ownThreadIds())
      if (std::find(before.begin(), before.end(), t) == before.end()) proxyThreads.push_back(t);

    // Started the way the proxy manager starts it, but on a free port rather than
    // in the manager's range, so that proxy tests running meanwhile are not disturbed.
    std::shared_ptr<proxies::ModelProxy> proxy;
    std::string proxyError;
    // Each attempt takes a new free port; if all five fail, proxyError keeps the last message and
    // proxy stays null.
    for (int attempt = 0; attempt < 5 && !proxy; ++attempt) {
      auto started = proxies::ModelProxy::Start(runtime.io(), freeLoopbackPort(),
                                                {.modelName = "bench-model",
                                                 .backend = "ollama",
                                                 .targetURL = backend.url(),
                                                 .providerType = 0,
                                                 .apiKey = "",
                                                 .modelAvailable = true});
      if (started)
        proxy = *started;
      else
        proxyError = started.error().message;
    }

    std::string nginxError;
    NginxSettings ns;
    ns.binary = o.nginxBinary;
    ns.workers = o.nginxWorkers;
    ns.upstreamKeepalive = o.nginxKeepalive;
    std::filesystem::create_directory(dir + "/nginx");
    // nginx is null on failure, with the reason in nginxError.
    auto nginx = Nginx::start(dir + "/nginx", backend.port(), ns, &nginxError);

    printSetup(o, backend, proxy.get(), proxyError, nginx.get(), ns, nginxError);

    // The direct path comes first and has no hop CPU; the lambdas below capture proxyThreads and
    // nginx by reference, which stay alive until the block ends.
    std::vector<Path> paths = {{kDirect, backend.port(), [] { return std::optional<double>(); }}};
    if (proxy)
      paths.push_back({kOurs, uint16_t(proxy->Port), [&] {
                         double s = 0;
                         for (pid_t t : proxyThreads) s += threadCpuSeconds(t);
                         return std::optional<double>(s);
                       }});
    if (nginx)
      paths.push_back(
          {kNginx, nginx->port(), [&] { return std::optional<double>(nginx->cpuSeconds()); }});
    // A missing hop marks the run as failed, but the other paths are still measured.
    if (!proxy || !nginx) exitCode = 1;

    for (auto it = paths.begin(); it != paths.end();) {
      std::string problem = checkSmallAnswer(it->port);
      if (problem.empty()) {
        ++it;
        continue;
      }
      std::printf("  %s does not answer properly: %s\n", it->name.c_str(), problem.c_str());
      // erase returns the next element, so no path is skipped; a path that fails the check is left
      // out of every measurement.
      it = paths.erase(it);
      exitCode = 1;
    }

    const std::vector<int> concurrencies = {1, 32};
    std::vector<LoadCell> cells = measureLoad(paths, backend, concurrencies, o);
    std::printf(
        "\nSmall requests: POST of %zu bytes, JSON answer of %zu bytes with Content-Length\n",
        smallRequest().size(), smallAnswer().size());
    printLoadTable(cells, concurrencies);
    for (auto& c : cells) {
      LoadRound* m = c.median();
      // A cell with no median round, or with no requests in it, marks the run as failed.
      if (!m || m->requests == 0) exitCode = 1;
      if (c.reconnects > 0)
        std::printf(
            "  %s conc %d: %llu client connections were closed by the hop and opened again\n",
            c.path.c_str(), c.connections, static_cast<unsigned long long>(c.reconnects));
    }

    std::vector<StreamCell> streams = measureStreams(paths, o);
    for (auto& c : streams)
      if (!c.error.empty()) exitCode = 1;
    printStreamTable(streams, o.events, o.gapUs);
    printGoal(cells, streams, concurrencies);

    std::printf(
        "\nNotes: hop-cpu/req is the proxy's own CPU time per request (our io threads, or"
        " nginx's master and workers);\n       be-conns counts connections the backend"
        " accepted during the cell (pool reuse); errors are failed answers or connections.\n");
    if (logFile.errors() > 0)
      std::printf("  quillmere logged %llu proxy errors (see %s/quillmere.log)\n",
                  static_cast<unsigned long long>(logFile.errors()), dir.c_str());
    // The proxy is stopped and nginx released while the backend and runtime they depend on still
    // exist.
    if (proxy) proxy->Stop();
    nginx.reset();
  }
  return exitCode;
}

}  // namespace
}  // namespace qm::bench

int main(int argc, char** argv) {
  qm::bench::Options options;
  // Bad options exit with 2, keeping 1 for a run whose paths failed.
  if (!qm::bench::parseOptions(argc, argv, options)) return 2;
  // Line-buffered so each round's progress line shows up at once even when output goes to a pipe
  // or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return qm::bench::inScratchDir("hop", options.keepLogs, [&](const std::string& dir) {
    return qm::bench::run(options, dir);
  });
}

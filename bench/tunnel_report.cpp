/*
 * Formats the tunnel benchmark's results as three tables and a verdict. Each table looks up the
 * direct and Go reference cells of the same measurement to print ratios; the lookup helpers return
 * null for a path whose measurement failed, and every comparison that needs it then prints "-".
 * printTunnelGoal uses the same lookups to decide, for bulk throughput, each small-request
 * concurrency and memory, whether our client is at least as good as Go's, and calls the goal
 * judged only when every comparison had data.
 */
#include "bench/tunnel_report.h"

#include <algorithm>
#include <cstdio>

#include "bench/stats.h"

namespace qm::bench {
namespace {

// The order in which each concurrency's rows are printed.
const std::vector<std::string> kPaths = {kDirect, kOurs, kGoRef};

// Takes the upper middle for an even count, e.g. {1,2,3,4} gives 3; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// E.g. 300 over 200 gives "1.50x"; a divisor of zero or less gives "-".
std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) + "x" : "-"; }

double mib(long kib) { return double(kib) / 1024.0; }

// Only a cell with at least one measured round counts, so a path whose rounds all failed is
// treated as absent.
BulkCell* findBulk(std::vector<BulkCell>& cells, const std::string& path) {
  for (auto& c : cells)
    if (c.path == path && !c.mbps.empty()) return &c;
  return nullptr;
}

LoadCell* findCell(std::vector<LoadCell>& cells, const std::string& path, int conc) {
  for (auto& c : cells)
    if (c.path == path && c.connections == conc) return &c;
  return nullptr;
}

LoadRound* findRound(std::vector<LoadCell>& cells, const std::string& path, int conc) {
  LoadCell* c = findCell(cells, path, conc);
  LoadRound* r = c ? c->median() : nullptr;
  // A median round with no requests counts as no data, which also keeps the per-request CPU
  // division in printSmallTable off a zero count.
  return r && r->requests > 0 ? r : nullptr;
}

// A peak of 0 marks a memory phase that produced no measurement.
MemoryCell* findMemory(std::vector<MemoryCell>& cells, const std::string& path) {
  for (auto& c : cells)
    if (c.path == path && c.peakKiB > 0) return &c;
  return nullptr;
}

// The q quantile of a round's latencies, passed through micros; the tables label the result in
// microseconds.
double p(LoadRound& r, double q) { return micros(quantile(r.latenciesNs, q)); }

}  // namespace

void printBulkTable(std::vector<BulkCell>& cells, int mib) {
  std::printf("\nThroughput: one answer of %d MiB (Content-Length), median of the rounds\n", mib);
  std::printf("%-10s %10s %10s %10s %15s %9s %8s\n", "path", "MB/s", "min", "max", "client-cpu/GiB",
              "vs direct", "vs go");
  BulkCell* direct = findBulk(cells, kDirect);
  BulkCell* go = findBulk(cells, kGoRef);
  for (auto& c : cells) {
    if (c.mbps.empty()) {
      std::printf("%-10s   failed: %s\n", c.path.c_str(), c.error.c_str());
      continue;
    }
    double m = median(c.mbps);
    // CPU per GiB scales the median per-round CPU time by 1024/mib, e.g. 0.5 s for a 256 MiB
    // answer prints "2.00s".
    std::string cpu =
        c.cpuSeconds.empty() ? "-" : fixed(median(c.cpuSeconds) * 1024.0 / double(mib), 2) + "s";
    // Pointer comparison skips a cell's ratio against itself, so the direct row shows "-" under
    // "vs direct" and the Go row under "vs go".
    std::printf("%-10s %10.0f %10.0f %10.0f %15s %9s %8s\n", c.path.c_str(), m,
                *std::min_element(c.mbps.begin(), c.mbps.end()),
                *std::max_element(c.mbps.begin(), c.mbps.end()), cpu.c_str(),
                direct && direct != &c ? ratio(m, median(direct->mbps)).c_str() : "-",
                go && go != &c ? ratio(m, median(go->mbps)).c_str() : "-");
    // A cell can have rounds and an error at once: some rounds worked, and the first failure is
    // shown beneath.
    if (!c.error.empty()) std::printf("           (a round failed: %s)\n", c.error.c_str());
  }
}

void printSmallTable(std::vector<LoadCell>& cells, const std::vector<int>& concurrencies,
                     size_t requestBytes, size_t answerBytes) {
  std::printf(
      "\nSmall requests: POST of %zu bytes of JSON, answer of %zu bytes; median round per cell\n",
      requestBytes, answerBytes);
  std::printf("%-10s %4s %9s %8s %8s %9s %9s %15s %8s %7s %9s %8s\n", "path", "conc", "req/s",
              "p50(us)", "p99(us)", "+p50(us)", "+p99(us)", "client-cpu/req", "be-conns", "errors",
              "vs direct", "vs go");
  for (int conc : concurrencies) {
    // The baselines are looked up once per concurrency because every row at that concurrency is
    // compared with them.
    LoadRound* direct = findRound(cells, kDirect, conc);
    LoadRound* go = findRound(cells, kGoRef, conc);
    for (const std::string& path : kPaths) {
      LoadCell* cell = findCell(cells, path, conc);
      // A path never measured at this concurrency gets no row; one measured without a successful
      // request gets a note.
      if (!cell) continue;
      LoadRound* c = findRound(cells, path, conc);
      if (!c) {
        std::printf("%-10s %4d   (no successful request)\n", path.c_str(), conc);
        continue;
      }
      // Added latency is a path's percentile minus direct's at the same concurrency, e.g. 180.0 −
      // 120.0 prints 60.0.
      bool rel = direct && c != direct;
      // Per-request CPU is seconds × 1e6 / requests, e.g. 0.2 s over 10000 requests prints
      // "20.0us"; without a CPU figure it prints "-".
      std::string cpu =
          c->hopCpuSeconds ? fixed(*c->hopCpuSeconds * 1e6 / double(c->requests), 1) + "us" : "-";
      // The errors column counts the whole cell's failures, while the other columns come from its
      // median round.
      std::printf("%-10s %4d %9.0f %8.1f %8.1f %9s %9s %15s %8llu %7llu %9s %8s\n", path.c_str(),
                  conc, c->rate(), p(*c, 0.50), p(*c, 0.99),
                  rel ? fixed(p(*c, 0.50) - p(*direct, 0.50), 1).c_str() : "-",
                  rel ? fixed(p(*c, 0.99) - p(*direct, 0.99), 1).c_str() : "-", cpu.c_str(),
                  static_cast<unsigned long long>(c->backendConnections),
                  static_cast<unsigned long long>(cell->failures),
                  rel ? ratio(c->rate(), direct->rate()).c_str() : "-",
                  go && go != c ? ratio(c->rate(), go->rate()).c_str() : "-");
    }
  }
}

void printMemoryTable(std::vector<MemoryCell>& cells, int streams, int dripCount, int dripGapMs,
                      int rampMs) {
  std::printf(
      "\nMemory: %d slow answers at once (1 byte every %d ms, %d times; opened over %d ms),"
      " each client process fresh\n",
      streams, dripGapMs, dripCount, rampMs);
  std::printf("%-10s %10s %10s %10s %11s %10s %9s %8s %9s %9s\n", "client", "idle(MiB)",
              "open(MiB)", "peak(MiB)", "peak-idle", "cpu(s)", "completed", "failed", "wall(s)",
              "slowest");
  for (auto& c : cells) {
    if (c.peakKiB == 0) {
      std::printf("%-10s   failed: %s\n", c.path.c_str(), c.error.c_str());
      continue;
    }
    // peak-idle subtracts the connected-but-idle RSS from the peak, e.g. 51200 KiB − 20480 KiB
    // prints 30.0 MiB.
    std::printf("%-10s %10.1f %10.1f %10.1f %11.1f %10.2f %9lld %8lld %9.2f %9.2f\n",
                c.path.c_str(), mib(c.idle.rssKiB), mib(c.openRssKiB), mib(c.peakKiB),
                mib(c.peakKiB - c.idle.rssKiB), c.cpuSeconds, static_cast<long long>(c.completed),
                static_cast<long long>(c.failures), c.seconds, c.longest);
    if (!c.error.empty()) std::printf("           (first failure: %s)\n", c.error.c_str());
  }
}

bool printTunnelGoal(std::vector<BulkCell>& bulk, std::vector<LoadCell>& small,
                     std::vector<MemoryCell>& memory, const std::vector<int>& concurrencies) {
  std::vector<std::string> lines;
  // met starts true and is ANDed with each comparison; judged turns false whenever a comparison
  // lacks one of its paths, and the verdict then ignores met.
  bool met = true, judged = true;
  char buf[400];

  BulkCell* ob = findBulk(bulk, kOurs);
  BulkCell* gb = findBulk(bulk, kGoRef);
  BulkCell* db = findBulk(bulk, kDirect);
  // Throughput needs ours and Go's; direct only adds ratios when present, and a tie counts as
  // ahead.
  if (ob && gb) {
    double o = median(ob->mbps), g = median(gb->mbps);
    bool ok = o >= g;
    met = met && ok;
    std::snprintf(buf, sizeof buf,
                  "  throughput   %.0f vs %.0f MB/s: ours/go %s, ours/direct %s, go/direct %s [%s]",
                  o, g, ratio(o, g).c_str(), db ? ratio(o, median(db->mbps)).c_str() : "-",
                  db ? ratio(g, median(db->mbps)).c_str() : "-", ok ? "ahead" : "BEHIND");
    lines.push_back(buf);
  } else {
    judged = false;
  }

  for (int conc : concurrencies) {
    LoadRound* d = findRound(small, kDirect, conc);
    LoadRound* o = findRound(small, kOurs, conc);
    LoadRound* g = findRound(small, kGoRef, conc);
    // Each concurrency needs all three paths, because latency is compared as the amount added over
    // direct.
    if (!d || !o || !g) {
      judged = false;
      continue;
    }
    // E.g. ours 150 and direct 100 give 50 us added, against Go's 170 − 100 = 70 us, so ours
    // passes the p50 test.
    double o50 = p(*o, 0.5) - p(*d, 0.5), g50 = p(*g, 0.5) - p(*d, 0.5);
    double o99 = p(*o, 0.99) - p(*d, 0.99), g99 = p(*g, 0.99) - p(*d, 0.99);
    // All three must hold: a rate at least Go's and neither added percentile higher than Go's.
    bool ok = o->rate() >= g->rate() && o50 <= g50 && o99 <= g99;
    met = met && ok;
    std::snprintf(buf, sizeof buf,
                  "  small c=%-4d %.0f vs %.0f req/s: ours/go %s, ours/direct %s; added p50 %.0f vs"
                  " %.0f us, p99 %.0f vs %.0f us [%s]",
                  conc, o->rate(), g->rate(), ratio(o->rate(), g->rate()).c_str(),
                  ratio(o->rate(), d->rate()).c_str(), o50, g50, o99, g99, ok ? "ahead" : "BEHIND");
    lines.push_back(buf);
  }

  MemoryCell* om = findMemory(memory, kOurs);
  MemoryCell* gm = findMemory(memory, kGoRef);
  // Memory is compared only when both clients finished with zero failures; otherwise the goal is
  // not judged.
  if (om && gm && om->failures == 0 && gm->failures == 0) {
    // Judged on peak resident memory alone; the above-idle figures are printed for context.
    bool ok = om->peakKiB <= gm->peakKiB;
    met = met && ok;
    std::snprintf(
        buf, sizeof buf,
        "  memory       peak %.1f vs %.1f MiB: ours/go %s; above idle %.1f vs %.1f MiB"
        " (%s) [%s]",
        mib(om->peakKiB), mib(gm->peakKiB), ratio(double(om->peakKiB), double(gm->peakKiB)).c_str(),
        mib(om->peakKiB - om->idle.rssKiB), mib(gm->peakKiB - gm->idle.rssKiB),
        ratio(double(om->peakKiB - om->idle.rssKiB), double(gm->peakKiB - gm->idle.rssKiB)).c_str(),
        ok ? "ahead" : "BEHIND");
    lines.push_back(buf);
  } else {
    judged = false;
  }

  std::printf("\nGoal: our client ahead of the Go reference on all three: %s\n",
              !judged ? "NOT JUDGED (a measurement is missing)"
              : met   ? "MET"
                      : "NOT MET");
  for (auto& l : lines) std::printf("%s\n", l.c_str());
  // True only when every comparison was made and each was ahead.
  return judged && met;
}

}  // namespace qm::bench

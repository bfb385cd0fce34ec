/*
 * Builds the hop benchmark's request table, its streamed-answer table and the goal verdict. Cells
 * are found by path and concurrency, and each load cell is represented by its median-rate round
 * from `LoadCell::median`. Added latency is always a quantile difference against the direct path
 * at the same concurrency. `printGoal` compares ours with nginx at every concurrency and on the
 * stream, and gives no verdict when any of those paths lacks usable figures. Sample vectors are
 * sorted in place by `quantile`, so the cells are passed non-const.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>

#include "bench/stats.h"

namespace qm::bench {
namespace {

// The median round of a path at a concurrency, when it got any answer through.
LoadRound* find(std::vector<LoadCell>& cells, const std::string& path, int connections) {
  // Uses the first cell that matches. It yields null when that cell has no rounds or its median
  // round completed no request, so callers treat such a cell as missing.
  for (auto& c : cells)
    if (c.path == path && c.connections == connections) {
      LoadRound* r = c.median();
      return r && r->requests > 0 ? r : nullptr;
    }
  return nullptr;
}

LoadCell* cellOf(std::vector<LoadCell>& cells, const std::string& path, int connections) {
  for (auto& c : cells)
    if (c.path == path && c.connections == connections) return &c;
  return nullptr;
}

// A stream cell counts only when it has no error and at least one delay sample.
StreamCell* find(std::vector<StreamCell>& cells, const std::string& path) {
  for (auto& c : cells)
    if (c.path == path && c.error.empty() && !c.delaysNs.empty()) return &c;
  return nullptr;
}

// Latency added over the direct path at the same quantile (microseconds).
double added(LoadRound& cell, LoadRound& direct, double q) {
  // Subtracts the nanosecond quantiles before converting to microseconds. The result is negative
  // when the path beats direct at that quantile.
  return micros(quantile(cell.latenciesNs, q) - quantile(direct.latenciesNs, q));
}

std::string fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// For example, ratio(1500, 1000) gives "1.50x". A zero or negative denominator gives "-".
std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) + "x" : "-"; }

}  // namespace

LoadRound* LoadCell::median() {
  if (rounds.empty()) return nullptr;
  std::vector<LoadRound*> byRate;
  for (auto& r : rounds) byRate.push_back(&r);
  std::sort(byRate.begin(), byRate.end(),
            [](const LoadRound* a, const LoadRound* b) { return a->rate() < b->rate(); });
  // Index size/2 picks the middle round of an odd count (index 1 of 3). Of an even count it picks
  // the upper one by rate, so of 2 rounds it picks the faster. The pointer refers into `rounds`.
  return byRate[byRate.size() / 2];  // of two, the better
}

void printLoadTable(std::vector<LoadCell>& cells, const std::vector<int>& concurrencies) {
  std::printf("%-10s %4s %9s %8s %8s %9s %9s %12s %9s %7s %9s %8s\n", "path", "conc", "req/s",
              "p50(us)", "p99(us)", "+p50(us)", "+p99(us)", "hop-cpu/req", "be-conns", "errors",
              "vs direct", "vs nginx");
  for (int conc : concurrencies) {
    LoadRound* direct = find(cells, kDirect, conc);
    LoadRound* nginx = find(cells, kNginx, conc);
    for (const std::string& path : {kDirect, kOurs, kNginx}) {
      LoadCell* cell = cellOf(cells, path, conc);
      // No cell means the path was not run at this concurrency and gets no row. A cell without a
      // usable median round gets the "no successful request" line instead.
      if (!cell) continue;
      LoadRound* c = find(cells, path, conc);
      if (!c) {
        std::printf("%-10s %4d   (no successful request)\n", path.c_str(), conc);
        continue;
      }
      // Pointer identity marks the direct row itself, which shows "-" in both added columns.
      bool isDirect = c == direct;
      // CPU per request is hop seconds × 1e6 / requests. For example, 0.5 s over 100000 requests
      // gives "5.0us". A path without `hopCpuSeconds`, such as direct, shows "-". `find` already
      // ensured `requests` > 0.
      std::string cpu =
          c->hopCpuSeconds ? fixed(*c->hopCpuSeconds * 1e6 / double(c->requests), 1) + "us" : "-";
      // The failure count covers all rounds of the cell, while rate, latency and backend
      // connections come from the median round alone.
      std::printf("%-10s %4d %9.0f %8.1f %8.1f %9s %9s %12s %9llu %7llu %9s %8s\n", path.c_str(),
                  conc, c->rate(), micros(quantile(c->latenciesNs, 0.50)),
                  micros(quantile(c->latenciesNs, 0.99)),
                  direct && !isDirect ? fixed(added(*c, *direct, 0.50), 1).c_str() : "-",
                  direct && !isDirect ? fixed(added(*c, *direct, 0.99), 1).c_str() : "-",
                  cpu.c_str(), static_cast<unsigned long long>(c->backendConnections),
                  static_cast<unsigned long long>(cell->failures),
                  direct ? ratio(c->rate(), direct->rate()).c_str() : "-",
                  nginx ? ratio(c->rate(), nginx->rate()).c_str() : "-");
    }
  }
}

void printStreamTable(std::vector<StreamCell>& cells, int events, int gapUs) {
  std::printf(
      "\nStreamed answer: %d SSE events %d us apart, chunked; delay = arrival - send stamp\n",
      events, gapUs);
  std::printf("%-10s %7s %8s %8s %8s %9s %9s\n", "path", "events", "p50(us)", "p99(us)", "max(us)",
              "+p50(us)", "+p99(us)");
  StreamCell* direct = find(cells, kDirect);
  for (auto& c : cells) {
    // A stream cell with an error prints only its failure line and no figures.
    if (!c.error.empty()) {
      std::printf("%-10s   failed: %s\n", c.path.c_str(), c.error.c_str());
      continue;
    }
    double p50 = micros(quantile(c.delaysNs, 0.50)), p99 = micros(quantile(c.delaysNs, 0.99));
    // Added columns are shown only when a usable direct cell exists and this is not that cell.
    bool rel = direct && direct != &c;
    std::printf("%-10s %7zu %8.1f %8.1f %8.1f %9s %9s\n", c.path.c_str(), c.delaysNs.size(), p50,
                p99, micros(c.delaysNs.back()),
                rel ? fixed(p50 - micros(quantile(direct->delaysNs, 0.50)), 1).c_str() : "-",
                rel ? fixed(p99 - micros(quantile(direct->delaysNs, 0.99)), 1).c_str() : "-");
  }
}

bool printGoal(std::vector<LoadCell>& cells, std::vector<StreamCell>& streams,
               const std::vector<int>& concurrencies) {
  std::vector<std::string> lines;
  bool met = true, judged = true;
  for (int conc : concurrencies) {
    LoadRound* direct = find(cells, kDirect, conc);
    LoadRound* ours = find(cells, kOurs, conc);
    LoadRound* nginx = find(cells, kNginx, conc);
    // A missing path at one concurrency marks the verdict unjudged, but the remaining
    // concurrencies are still compared and listed.
    if (!direct || !ours || !nginx) {
      judged = false;
      continue;
    }
    double o50 = added(*ours, *direct, 0.50), n50 = added(*nginx, *direct, 0.50);
    double o99 = added(*ours, *direct, 0.99), n99 = added(*nginx, *direct, 0.99);
    // Both the added p50 and the added p99 must be at most nginx's; a tie counts as ok. The rate
    // must be at least nginx's.
    bool latencyOk = o50 <= n50 && o99 <= n99;
    bool rateOk = ours->rate() >= nginx->rate();
    met = met && latencyOk && rateOk;
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "  conc %-3d added p50 %.1f us vs nginx %.1f us, added p99 %.1f us vs %.1f us "
                  "[%s]; %.0f vs %.0f req/s (%.2fx) [%s]",
                  conc, o50, n50, o99, n99, latencyOk ? "ok" : "worse", ours->rate(), nginx->rate(),
                  ours->rate() / nginx->rate(), rateOk ? "ok" : "lower");
    lines.push_back(buf);
  }
  StreamCell* ours = find(streams, kOurs);
  StreamCell* nginx = find(streams, kNginx);
  if (ours && nginx) {
    double o50 = micros(quantile(ours->delaysNs, 0.50)),
           n50 = micros(quantile(nginx->delaysNs, 0.50));
    double o99 = micros(quantile(ours->delaysNs, 0.99)),
           n99 = micros(quantile(nginx->delaysNs, 0.99));
    bool ok = o50 <= n50 && o99 <= n99;
    met = met && ok;
    char buf[200];
    std::snprintf(
        buf, sizeof buf,
        "  stream   per-event delay p50 %.1f us vs nginx %.1f us, p99 %.1f us vs %.1f us [%s]", o50,
        n50, o99, n99, ok ? "ok" : "worse");
    lines.push_back(buf);
  } else {
    judged = false;
  }

  // "Not judged" takes precedence over met or not met. The return value is true only when every
  // comparison was made and all of them passed.
  std::printf(
      "\nGoal: our hop adds no more latency than nginx and at least matches its request rate: %s\n",
      !judged ? "NOT JUDGED (a path is missing)"
      : met   ? "MET"
              : "NOT MET");
  for (auto& l : lines) std::printf("%s\n", l.c_str());
  return judged && met;
}

}  // namespace qm::bench

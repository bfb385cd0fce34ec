/*
 * Prints the relay benchmark's three sections: per-chunk delay by format and path, chunk rate by
 * concurrency, and relay process memory. The delay table pairs each relay row with the direct row
 * of the same format to show the latency the relay adds. The rate table shows the median of each
 * figure over a cell's rounds and divides relay by direct at the same concurrency. `quantile`
 * sorts sample vectors in place, which is why the delay rows are taken by non-const reference.
 */
#include "bench/relay_report.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <thread>

#include "bench/stats.h"

namespace qm::bench {

// Reads one figure from every round through the member pointer, sorts the values, and takes the
// middle one, or the mean of the two middle ones when the count is even. For example, 3,1,4,2
// sorts to 1,2,3,4, n is 4, and the result is (2+3)/2 = 2.5. With no rounds the result is 0.
double RateCell::median(double RateRound::*figure) const {
  std::vector<double> values;
  for (const auto& r : rounds) values.push_back(r.*figure);
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printDelayTable(std::vector<DelayRow>& rows, const RelayOptions& o) {
  std::printf(
      "\n1. Per-chunk delay: one event every %d us, %d events per path over %d round(s); each\n"
      "   event's arrival (its closing blank line) minus the provider's send stamp\n",
      o.gapUs, o.events, o.rounds);
  std::printf("  %-10s %-7s %7s %9s %9s %9s %11s %11s %10s\n", "format", "path", "events", "p50 us",
              "p99 us", "max us", "added p50", "added p99", "line p50");
  std::optional<double> addedOpenAI;
  for (auto& r : rows) {
    // Only a row that failed before yielding any sample is skipped. A row with an error and some
    // samples is still printed, with its error shown below it.
    if (!r.error.empty() && r.delaysNs.empty()) {
      std::printf("  %-10s %-7s failed: %s\n", r.format.c_str(), r.path.c_str(), r.error.c_str());
      continue;
    }
    double p50 = micros(quantile(r.delaysNs, 0.5));
    double p99 = micros(quantile(r.delaysNs, 0.99));
    // `back()` is the largest delay only because the `quantile` calls just above have sorted
    // `delaysNs`.
    double max = micros(r.delaysNs.empty() ? 0 : r.delaysNs.back());
    char added50[24] = "-", added99[24] = "-";
    // Only relay rows get added figures: the loop looks for the direct row of the same format that
    // has samples. If several rows match, the last one found sets the columns.
    for (auto& d : rows)
      if (r.path == "relay" && d.format == r.format && d.path == "direct" && !d.delaysNs.empty()) {
        double a50 = p50 - micros(quantile(d.delaysNs, 0.5));
        std::snprintf(added50, sizeof added50, "%+.1f", a50);
        std::snprintf(added99, sizeof added99, "%+.1f", p99 - micros(quantile(d.delaysNs, 0.99)));
        // Keeps the openai relay's added median for the goal line. The goal line is printed only
        // when such a relay/direct pair was found.
        if (r.format == "openai") addedOpenAI = a50;
      }
    std::printf("  %-10s %-7s %7zu %9.1f %9.1f %9.1f %11s %11s %10.1f\n", r.format.c_str(),
                r.path.c_str(), r.delaysNs.size(), p50, p99, max, added50, added99,
                micros(quantile(r.lineDelaysNs, 0.5)));
    if (!r.error.empty()) std::printf("             (first problem: %s)\n", r.error.c_str());
  }
  std::printf(
      "  added: relay minus direct of the same format (us); line p50: to the arrival of the\n"
      "  line with the stamp instead (the relay sends an event's lines as separate chunks)\n");
  // The threshold is 1000 us, which is 1 ms, compared against the added median.
  if (addedOpenAI)
    std::printf("  goal: under 1 ms added at the median (openai): %s\n",
                *addedOpenAI < 1000 ? "met" : "NOT met");
}

void printRateTable(const std::vector<RateCell>& cells, const RelayOptions& o) {
  std::printf(
      "\n2. Chunks per second: endless streams, events written as fast as the socket takes them\n"
      "   (%d per write), counted for %.1f s after %.1f s; median of %d round(s); openai format\n",
      o.batch, o.seconds, o.warmup, o.rounds);
  std::printf("  %5s %-7s %12s %8s %13s %10s %11s %13s %11s %7s\n", "conc", "path", "chunks/s",
              "MB/s", "relay/direct", "relay CPU", "CPU/chunk", "provider CPU", "client CPU",
              "errors");
  for (int conc : o.concurrencies) {
    // `direct` stays 0 when this concurrency has no direct cell. The ratio column then keeps its
    // "-".
    double direct = 0;
    for (auto& c : cells)
      if (c.connections == conc && c.path == "direct")
        direct = c.median(&RateRound::chunksPerSecond);
    for (auto& c : cells) {
      if (c.connections != conc) continue;
      double rate = c.median(&RateRound::chunksPerSecond);
      bool relay = c.path == "relay";
      char ratio[16] = "-", cpu[16] = "-", perChunk[24] = "-";
      // The ratio, CPU-share and per-chunk columns are filled only for relay rows. Direct rows
      // print "-" in them.
      if (relay) {
        if (direct > 0) std::snprintf(ratio, sizeof ratio, "%.3f", rate / direct);
        std::snprintf(cpu, sizeof cpu, "%.0f%%", 100 * c.median(&RateRound::relayCpuShare));
        std::snprintf(perChunk, sizeof perChunk, "%.2f us",
                      c.median(&RateRound::relayCpuPerChunkUs));
      }
      std::printf("  %5d %-7s %12.0f %8.1f %13s %10s %11s %12.0f%% %10.0f%% %7d\n", conc,
                  c.path.c_str(), rate, c.median(&RateRound::megabytesPerSecond), ratio, cpu,
                  perChunk, 100 * c.median(&RateRound::providerCpuShare),
                  100 * c.median(&RateRound::clientCpuShare), c.failures);
      if (!c.firstError.empty()) std::printf("        first failure: %s\n", c.firstError.c_str());
      if (c.lingering > 0)
        std::printf("        %d provider streams still open 5 s after a round\n", c.lingering);
    }
  }
  std::printf(
      "  CPU columns: CPU time over the round's wall time, 100%% = one core (%u here); the\n"
      "  relay's per chunk counts every chunk it passed in the round, warm-up included\n",
      std::thread::hardware_concurrency());
}

void printMemory(const MemoryFigures& m, const RelayOptions& o) {
  std::printf(
      "\n3. Relay process memory: %d slow streams at once (%d events %d ms apart each), a fresh\n"
      "   relay process, openai format\n",
      o.streams, o.slowEvents, o.slowGapMs);
  if (!m.error.empty()) std::printf("  problem: %s\n", m.error.c_str());
  // An `idleKiB` of 0 means no memory figures were taken. Only the problem line, if any, is
  // printed.
  if (m.idleKiB == 0) return;
  auto mib = [](long kib) { return double(kib) / 1024.0; };
  std::printf("  idle (after one stream)        %8.1f MiB\n", mib(m.idleKiB));
  std::printf("  %4d streams open (max VmRSS)   %8.1f MiB   (all open for %.1f s)\n", m.streams,
              mib(m.openKiB), m.openSeconds);
  // Growth is (openKiB - idleKiB) / streams, in KiB. For example, 20480 open minus 10240 idle over
  // 100 streams gives 102.4 KiB. The guard avoids dividing by zero streams.
  std::printf("  growth per stream              %8.1f KiB\n",
              m.streams > 0 ? double(m.openKiB - m.idleKiB) / m.streams : 0.0);
  std::printf("  peak (VmHWM, or more if seen)  %8.1f MiB\n", mib(m.peakKiB));
  std::printf("  after they ended               %8.1f MiB\n", mib(m.afterKiB));
  std::printf("  streams: %d completed, %d failed, %d cut at the time limit\n", m.completed,
              m.failed, m.cut);
  std::printf(
      "  per stream the relay may hold: a 64 KiB line buffer (reserved; resident only as far as\n"
      "  lines fill it), curl's 32 KiB receive buffer, a piece of up to 32 KiB in flight,\n"
      "  curl's handle and connection, the client connection's coroutine frames\n");
}

}  // namespace qm::bench

/*
 * Parses the tunnel benchmark's command line by mapping each option name to a lambda that writes
 * into the caller's TunnelOptions, then checks the result against the rules of whichever mode was
 * chosen.
 */
#include "bench/tunnel_options.h"

#include <stdexcept>

#include "bench/option_table.h"

namespace qm::bench {

bool parseTunnelOptions(int argc, char** argv, TunnelOptions& o) {
  // --keep-logs and --client ignore their value; numeric options use stoi, stod or stoul, which
  // throw on text that is not a number; each --model adds to a map, so a repeated name keeps its
  // last URL.
  OptionTable set = {
      {"--rounds", [&](const std::string& v) { o.rounds = std::stoi(v); }},
      {"--warmup", [&](const std::string& v) { o.warmup = std::stod(v); }},
      {"--seconds", [&](const std::string& v) { o.seconds = std::stod(v); }},
      {"--conc", [&](const std::string& v) { o.concurrencies = intList(v); }},
      {"--bulk-mib", [&](const std::string& v) { o.bulkMiB = std::stoi(v); }},
      {"--streams", [&](const std::string& v) { o.streams = std::stoi(v); }},
      {"--drip-count", [&](const std::string& v) { o.dripCount = std::stoi(v); }},
      {"--drip-gap-ms", [&](const std::string& v) { o.dripGapMs = std::stoi(v); }},
      {"--ramp-ms", [&](const std::string& v) { o.rampMs = std::stoi(v); }},
      {"--backend-threads",
       [&](const std::string& v) { o.backendThreads = unsigned(std::stoul(v)); }},
      {"--window", [&](const std::string& v) { o.window = unsigned(std::stoul(v)); }},
      {"--client-log", [&](const std::string& v) { o.clientLog = v != "off"; }},
      {"--keep-logs", [&](const std::string&) { o.keepLogs = true; }},
      {"--client", [&](const std::string&) { o.clientMode = true; }},
      {"--gateway", [&](const std::string& v) { o.gateway = v; }},
      {"--key", [&](const std::string& v) { o.key = v; }},
      {"--model",
       [&](const std::string& v) {
         // Splits at the first '=', so "m=a=b" gives the name "m" and the value "a=b"; an empty
         // name or a missing '=' is rejected.
         size_t eq = v.find('=');
         if (eq == 0 || eq == std::string::npos) throw std::invalid_argument("NAME=URL");
         o.models[v.substr(0, eq)] = v.substr(eq + 1);
       }},
      {"--io-threads", [&](const std::string& v) { o.ioThreads = unsigned(std::stoul(v)); }},
      {"--coalesce-us", [&](const std::string& v) { o.coalesceUs = std::stoi(v); }},
      {"--log", [&](const std::string& v) { o.logPath = v; }},
  };
  if (!applyOptions(argc, argv, set)) return false;
  // Client mode needs only a gateway, at least one model and one io thread; the run's fields go
  // unchecked then.
  if (o.clientMode) return !o.gateway.empty() && !o.models.empty() && o.ioThreads > 0;
  // A run needs positive counts and durations, while warmup, drip gap and ramp may be zero.
  return o.rounds > 0 && o.seconds > 0 && o.warmup >= 0 && !o.concurrencies.empty() &&
         o.bulkMiB > 0 && o.streams > 0 && o.dripCount > 0 && o.dripGapMs >= 0 && o.rampMs >= 0;
}

}  // namespace qm::bench

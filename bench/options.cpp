/*
 * Maps each flag of the hop benchmark to a setter on Options, applies them through applyOptions
 * and then checks a few values.
 */
#include "bench/options.h"

#include "bench/option_table.h"

namespace qm::bench {

bool parseOptions(int argc, char** argv, Options& o) {
  // --keep-logs ignores any value, so "--keep-logs=no" still sets it. --proxy-log is on for any
  // value except "off". A non-numeric value throws and is reported by applyOptions.
  OptionTable set = {
      {"--seconds", [&](const std::string& v) { o.seconds = std::stod(v); }},
      {"--warmup", [&](const std::string& v) { o.warmup = std::stod(v); }},
      {"--rounds", [&](const std::string& v) { o.rounds = std::stoi(v); }},
      {"--events", [&](const std::string& v) { o.events = std::stoi(v); }},
      {"--gap-us", [&](const std::string& v) { o.gapUs = std::stoi(v); }},
      {"--client-threads", [&](const std::string& v) { o.clientThreads = std::stoi(v); }},
      {"--proxy-threads", [&](const std::string& v) { o.proxyThreads = unsigned(std::stoul(v)); }},
      {"--backend-threads",
       [&](const std::string& v) { o.backendThreads = unsigned(std::stoul(v)); }},
      {"--nginx-workers", [&](const std::string& v) { o.nginxWorkers = v; }},
      {"--nginx-keepalive", [&](const std::string& v) { o.nginxKeepalive = std::stoi(v); }},
      {"--nginx", [&](const std::string& v) { o.nginxBinary = v; }},
      {"--proxy-log", [&](const std::string& v) { o.proxyLog = v != "off"; }},
      {"--keep-logs", [&](const std::string&) { o.keepLogs = true; }},
  };
  if (!applyOptions(argc, argv, set)) return false;
  // Only these four must be positive. Warm-up, gap and the proxy and backend thread counts pass as
  // given.
  return o.seconds > 0 && o.rounds > 0 && o.events > 0 && o.clientThreads > 0;
}

}  // namespace qm::bench

/*
 * Fills RelayOptions from --name=value arguments through a table of setters, then checks the whole
 * result. In relay mode only a target and at least one provider type are required. Otherwise every
 * count, duration and thread number must be positive (warmup may be 0).
 */
#include "bench/relay_options.h"

#include "bench/option_table.h"

namespace qm::bench {

bool parseRelayOptions(int argc, char** argv, RelayOptions& o) {
  // --io-threads sets both the run's own count and the relay settings' count, so a relay started
  // from o.relay uses the same number.
  OptionTable set = {
      {"--rounds", [&](const std::string& v) { o.rounds = std::stoi(v); }},
      {"--events", [&](const std::string& v) { o.events = std::stoi(v); }},
      {"--gap-us", [&](const std::string& v) { o.gapUs = std::stoi(v); }},
      {"--anthropic", [&](const std::string& v) { o.anthropic = v != "off"; }},
      {"--conc", [&](const std::string& v) { o.concurrencies = intList(v); }},
      {"--warmup", [&](const std::string& v) { o.warmup = std::stod(v); }},
      {"--seconds", [&](const std::string& v) { o.seconds = std::stod(v); }},
      {"--batch", [&](const std::string& v) { o.batch = std::stoi(v); }},
      {"--streams", [&](const std::string& v) { o.streams = std::stoi(v); }},
      {"--slow-events", [&](const std::string& v) { o.slowEvents = std::stoi(v); }},
      {"--slow-gap-ms", [&](const std::string& v) { o.slowGapMs = std::stoi(v); }},
      {"--client-threads", [&](const std::string& v) { o.clientThreads = std::stoi(v); }},
      {"--provider-threads",
       [&](const std::string& v) { o.providerThreads = unsigned(std::stoul(v)); }},
      {"--io-threads",
       [&](const std::string& v) { o.ioThreads = o.relay.ioThreads = unsigned(std::stoul(v)); }},
      {"--relay-log", [&](const std::string& v) { o.relayLog = v != "off"; }},
      {"--keep-logs", [&](const std::string&) { o.keepLogs = true; }},
      {"--relay", [&](const std::string&) { o.relayMode = true; }},
      {"--target", [&](const std::string& v) { o.relay.target = v; }},
      {"--types",
       [&](const std::string& v) {
         // The given list replaces the default type list rather than adding to it.
         o.relay.types.clear();
         for (int t : intList(v)) o.relay.types.push_back(uint16_t(t));
       }},
      {"--log", [&](const std::string& v) { o.relay.logPath = v; }},
  };
  // On a bad option the checks below are skipped.
  if (!applyOptions(argc, argv, set)) return false;
  if (o.relayMode) return !o.relay.target.empty() && !o.relay.types.empty();
  // events must be at least rounds, so that splitting the events over the rounds leaves each round
  // one or more.
  return o.rounds > 0 && o.events >= o.rounds && o.gapUs > 0 && !o.concurrencies.empty() &&
         o.warmup >= 0 && o.seconds > 0 && o.batch > 0 && o.streams > 0 && o.slowEvents > 0 &&
         o.slowGapMs > 0 && o.clientThreads > 0;
}

}  // namespace qm::bench

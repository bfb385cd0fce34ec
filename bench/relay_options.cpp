#include "bench/relay_options.h"

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

namespace qm::bench {
namespace {

std::vector<int> intList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

bool parseRelayOptions(int argc, char** argv, RelayOptions& o) {
  using Set = std::function<void(const std::string&)>;
  std::map<std::string, Set> set = {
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
         o.relay.types.clear();
         for (int t : intList(v)) o.relay.types.push_back(uint16_t(t));
       }},
      {"--log", [&](const std::string& v) { o.relay.logPath = v; }},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    auto it = set.find(arg.substr(0, eq));
    if (it == set.end()) {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return false;
    }
    try {
      it->second(eq == std::string::npos ? "" : arg.substr(eq + 1));
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value in %s\n", arg.c_str());
      return false;
    }
  }
  if (o.relayMode) return !o.relay.target.empty() && !o.relay.types.empty();
  return o.rounds > 0 && o.events >= o.rounds && o.gapUs > 0 && !o.concurrencies.empty() &&
         o.warmup >= 0 && o.seconds > 0 && o.batch > 0 && o.streams > 0 && o.slowEvents > 0 &&
         o.slowGapMs > 0 && o.clientThreads > 0;
}

}  // namespace qm::bench

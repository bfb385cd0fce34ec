#include "bench/options.h"

#include <cstdio>
#include <functional>
#include <map>

namespace qm::bench {

bool parseOptions(int argc, char** argv, Options& o) {
  std::map<std::string, std::function<void(const std::string&)>> set = {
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
  return o.seconds > 0 && o.rounds > 0 && o.events > 0 && o.clientThreads > 0;
}

}  // namespace qm::bench

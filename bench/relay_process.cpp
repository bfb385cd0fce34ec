/*
 * Runs the relay under test in its own process and controls it from the benchmark. runRelayProcess
 * is the child side: it builds the runtime, the provider pool and a ModelProxy per type, prints
 * each port and then "ready", and serves until its standard input closes. RelayProcess is the
 * parent side: it starts the same program with relayArgv's flags, parses those lines into ports_,
 * and ends the child through stop().
 */
#include "bench/relay_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "bench/process_info.h"
#include "bench/socket_util.h"
#include "core/base/log.h"
#include "core/base/runtime.h"
#include "core/proxies/model_proxy.h"
#include "core/relay/pool.h"

namespace qm::bench {

int runRelayProcess(const RelaySettings& s) {
  raiseFileLimit();
  // The log file is opened for appending. With no path, or when fopen fails, the sink drops every
  // line.
  std::FILE* logFile = s.logPath.empty() ? nullptr : std::fopen(s.logPath.c_str(), "a");
  log::setSink([logFile](std::string_view line) {
    if (!logFile) return;
    std::fwrite(line.data(), 1, line.size(), logFile);
    // Each line is flushed as it comes, so the file holds everything written even if the process
    // is killed.
    std::fflush(logFile);
  });
  int exitCode = 0;
  {
    Runtime runtime(s.ioThreads);
    relay::ApplyPoolConfig({});  // the shared provider client, with its start values
    std::vector<std::shared_ptr<proxies::ModelProxy>> proxies;
    for (uint16_t type : s.types) {
      std::shared_ptr<proxies::ModelProxy> proxy;
      std::string error;
      // Up to five tries, each on a fresh free port, since a port found free can be taken before
      // the proxy binds it. Only the last error is kept.
      for (int attempt = 0; attempt < 5 && !proxy; ++attempt) {
        auto started = proxies::ModelProxy::Start(runtime.io(), freeLoopbackPort(),
                                                  {.modelName = "bench-model",
                                                   .backend = "commercial",
                                                   .targetURL = s.target,
                                                   .providerType = type,
                                                   .apiKey = "bench-key",
                                                   .modelAvailable = true});
        if (started)
          proxy = *started;
        else
          error = started.error().message;
      }
      if (!proxy) {
        std::printf("error type %u: %s\n", type, error.c_str());
        exitCode = 1;
        break;
      }
      // This line and "ready" are exactly what the RelayProcess constructor parses.
      std::printf("proxy %u %d\n", type, proxy->Port);
      proxies.push_back(proxy);
    }
    std::printf(exitCode == 0 ? "ready\n" : "failed\n");
    std::fflush(stdout);
    char buf[256];
    // Reads and discards standard input until end of file or an error. Closing the parent's end of
    // the pipe is the stop signal. After a failure, serving is skipped.
    while (exitCode == 0 && ::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    for (auto& p : proxies) p->Stop();
  }
  log::setSink(nullptr);
  if (logFile) std::fclose(logFile);
  return exitCode;
}

namespace {
std::vector<std::string> relayArgv(const std::string& self, const RelaySettings& s) {
  std::string types;
  for (uint16_t t : s.types) {
    if (!types.empty()) types += ',';
    types += std::to_string(t);
  }
  // These flags are the ones parseRelayOptions reads in relay mode.
  std::vector<std::string> argv = {self, "--relay", "--target=" + s.target, "--types=" + types,
                                   "--io-threads=" + std::to_string(s.ioThreads)};
  if (!s.logPath.empty()) argv.push_back("--log=" + s.logPath);
  return argv;
}
}  // namespace

RelayProcess::RelayProcess(const std::string& self, const RelaySettings& s)
    : process_(relayArgv(self, s)) {
  // Each line must come within 10 s. Any line that is not "proxy <type> <port>" or "ready", such
  // as an error report or "failed", throws with that line's text.
  for (;;) {
    auto line = process_.readLine(std::chrono::seconds(10));
    if (!line) throw std::runtime_error("the relay process did not start");
    if (*line == "ready") break;
    std::istringstream in(*line);
    std::string word;
    unsigned type = 0, port = 0;
    if (in >> word >> type >> port && word == "proxy") {
      ports_[uint16_t(type)] = uint16_t(port);
      continue;
    }
    throw std::runtime_error("the relay process: " + *line);
  }
}

RelayProcess::~RelayProcess() { stop(); }

// Returns 0 for a type the relay did not start.
uint16_t RelayProcess::port(uint16_t type) const {
  auto it = ports_.find(type);
  return it == ports_.end() ? 0 : it->second;
}

void RelayProcess::stop() {
  if (stopped_) return;
  stopped_ = true;
  process_.closeInput();
  // A child that has not exited with status 0 within 10 s is killed. stopped_ makes later calls,
  // such as the destructor's, do nothing.
  if (process_.wait(std::chrono::seconds(10)) != 0) process_.signal(SIGKILL);
}

}  // namespace qm::bench

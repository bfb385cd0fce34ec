// The tunnel benchmark's other processes: the Go load generator that plays
// the gateway (bench/go/loadgen), and the clients that connect to it (ours in
// client mode, the Go reference bench/go/refclient).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace qm::bench {

using Json = nlohmann::json;
using Limit = std::chrono::milliseconds;

class Loadgen {
 public:
  // Starts the program and waits for its port; throws when it does not come up.
  Loadgen(const std::string& binary, unsigned window);
  ~Loadgen();

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends a command; returns its done event, which has "failed": true when
  // the command could not run or the time ran out. `onEvent` sees the other
  // events meanwhile.
  Json run(const Json& command, Limit limit,
           const std::function<void(const Json&)>& onEvent = nullptr);
  // Waits for a client of that name to have its session up.
  bool waitSession(const std::string& name, Limit limit);

 private:
  std::optional<Json> next(Limit limit);

  testing::Subprocess process_;
  uint16_t port_ = 0;
  int lastId_ = 0;
  std::deque<Json> pending_;  // events read while waiting for something else
};

// A client process; killed when this goes unless stopped first.
class ClientProcess {
 public:
  ClientProcess(std::string name, std::vector<std::string> argv);
  const std::string& name() const { return name_; }
  pid_t pid() const { return process_->pid(); }
  // Closes its standard input (both clients exit on that) and reaps it.
  void stop();

 private:
  std::string name_;
  std::unique_ptr<testing::Subprocess> process_;
};

}  // namespace qm::bench

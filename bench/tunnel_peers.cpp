/*
 * Drives the benchmark's helper processes over their standard streams. Loadgen writes one JSON
 * command per line and reads JSON events back, tagging each command with a rising id so run() can
 * pick out its own done event. Events read while waiting for something else go to pending_, where
 * waitSession() looks first. ClientProcess owns a client subprocess and ends it by closing its
 * input.
 */
#include "bench/tunnel_peers.h"

#include <unistd.h>

#include <stdexcept>

namespace qm::bench {

Loadgen::Loadgen(const std::string& binary, unsigned window)
    : process_({binary, "-window=" + std::to_string(window)}) {
  // Events other than "listening" are dropped here; each read gets its own 10 seconds, so a steady
  // flow of other events keeps this waiting.
  for (;;) {
    auto e = next(std::chrono::seconds(10));
    if (!e) throw std::runtime_error("the load generator did not start");
    if ((*e)["event"] == "listening") {
      port_ = (*e)["port"].get<uint16_t>();
      return;
    }
  }
}

Loadgen::~Loadgen() {
  process_.closeInput();  // it exits when its input ends
  process_.wait(std::chrono::seconds(2));
}

std::optional<Json> Loadgen::next(Limit limit) {
  auto line = process_.readLine(limit);
  if (!line) return std::nullopt;
  // Parsing with exceptions off gives a discarded value on bad text, which becomes an error event
  // instead of ending the caller's loop.
  Json e = Json::parse(*line, nullptr, false);
  if (e.is_discarded()) return Json{{"event", "error"}, {"error", "unreadable line: " + *line}};
  return e;
}

Json Loadgen::run(const Json& command, Limit limit,
                  const std::function<void(const Json&)>& onEvent) {
  Json withId = command;
  withId["id"] = ++lastId_;
  process_.write(withId.dump() + "\n");
  // One deadline covers the whole command; each read gets only the time left, and once none is
  // left the wait ends without reading.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Limit>(until - std::chrono::steady_clock::now());
    auto e = left.count() > 0 ? next(left) : std::nullopt;
    if (!e)
      return {{"event", "done"},
              {"failed", true},
              {"error", "no answer from the load generator in time"}};
    if (e->value("event", "") == "done") {
      if (e->value("id", 0) == lastId_) return *e;
      continue;  // the late answer to a command we gave up on
    }
    if (onEvent) onEvent(*e);
    // Other events are both shown to onEvent and kept, so a session event that arrives during a
    // command is still found later by waitSession.
    pending_.push_back(std::move(*e));
  }
}

bool Loadgen::waitSession(const std::string& name, Limit limit) {
  auto isIt = [&](const Json& e) {
    return e.value("event", "") == "session" && e.value("name", "") == name;
  };
  // Buffered events are searched first, and a match is removed so it cannot satisfy a second wait.
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (isIt(*it)) {
      pending_.erase(it);
      return true;
    }
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Limit>(until - std::chrono::steady_clock::now());
    auto e = left.count() > 0 ? next(left) : std::nullopt;
    if (!e) return false;
    if (isIt(*e)) return true;
    pending_.push_back(std::move(*e));
  }
}

ClientProcess::ClientProcess(std::string name, std::vector<std::string> argv)
    : name_(std::move(name)), process_(std::make_unique<testing::Subprocess>(std::move(argv))) {}

void ClientProcess::stop() {
  process_->closeInput();
  if (process_->wait(std::chrono::seconds(5)) == -1) process_.reset();  // killed
}

}  // namespace qm::bench

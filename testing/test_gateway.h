// The Go test gateway (testing/gateway) as a child process. It plays the
// network's gateway over hashicorp/yamux: tests connect to port(), send it
// commands and wait for its events (JSON lines).
//
//   TestGateway gateway({.handshake = false});
//   ... connect to 127.0.0.1:gateway.port(), start the yamux session ...
//   gateway.waitEvent("session");
//   auto done = gateway.run({{"cmd", "open"}, {"mode", "send"}, {"bytes", 1 << 20}});
//
// Commands (each answered by {"event":"done","id":..} or {"event":"error",..}):
//   request {payload, stall, abandonAfterBytes}  a request stream (typed frames)
//   raw {data: base64}                           bytes straight onto the connection
//   flood {count}                                open streams; done: accepted/refused
//   open {mode: echo|send|sink, bytes, stallAfter}  a gateway-opened stream
//   accept {mode: control|echo|sink}             how to serve client-opened streams
//   resume {target}                              resume a stalled request/sink
//   ping, goaway, close, refuse {on}
// Events besides done/error: listening, handshake, session, session-closed,
// refused, control, frame, sink, stalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/subprocess.h"

namespace qm::testing {

class TestGateway {
 public:
  struct Options {
    bool handshake = true;  // read the handshake before yamux
    std::chrono::milliseconds keepAlive{30'000};
    std::chrono::milliseconds writeTimeout{10'000};
    std::uint32_t maxWindow = 256 * 1024;  // the gateway's receive window per stream
  };
  using Json = nlohmann::json;
  using Limit = std::chrono::milliseconds;

  TestGateway() : TestGateway(Options{}) {}
  explicit TestGateway(Options options);
  ~TestGateway();

  // Where the build put the gateway.
  static std::string binaryPath();
  std::uint16_t port() const { return port_; }

  // Sends a command, adding an "id" when it has none; returns the id.
  std::string send(Json command);
  // Sends a command and waits for its done or error event (null on timeout).
  Json run(Json command, Limit limit = std::chrono::seconds(5));

  // The first event, earliest first, that matches; events passed over stay
  // for later calls. Nothing when the time runs out.
  std::optional<Json> waitFor(const std::function<bool(const Json&)>& match,
                              Limit limit = std::chrono::seconds(5));
  std::optional<Json> waitEvent(const std::string& name, Limit limit = std::chrono::seconds(5));
  std::optional<Json> waitEvent(const std::string& name, const std::string& id,
                                Limit limit = std::chrono::seconds(5));
  // Takes in what has arrived so far and returns the first match, without waiting.
  std::optional<Json> poll(const std::function<bool(const Json&)>& match);

 private:
  std::optional<Json> take(const std::function<bool(const Json&)>& match);
  bool readOne(Limit limit);

  Subprocess process_;
  std::uint16_t port_ = 0;
  std::deque<Json> events_;
  int nextId_ = 1;
};

}  // namespace qm::testing

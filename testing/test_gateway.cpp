/*
 * Drives the gateway child process through line-delimited JSON: commands go to its input, and each
 * output line becomes an event queued in events_ in arrival order. waitFor first searches the
 * queued events, then reads one line at a time until a match or the deadline. take removes only
 * the matched event, so events skipped by one wait stay for later ones. The constructor blocks
 * until a listening event supplies the port.
 */
#include "testing/test_gateway.h"

#include <stdexcept>

namespace qm::testing {

namespace {

// Example: default options give -handshake=true -keepalive=30000ms -write-timeout=10000ms
// -window=262144.
std::vector<std::string> commandLine(const TestGateway::Options& o) {
  return {TestGateway::binaryPath(), "-handshake=" + std::string(o.handshake ? "true" : "false"),
          "-keepalive=" + std::to_string(o.keepAlive.count()) + "ms",
          "-write-timeout=" + std::to_string(o.writeTimeout.count()) + "ms",
          "-window=" + std::to_string(o.maxWindow)};
}

}  // namespace

std::string TestGateway::binaryPath() { return QM_TEST_GATEWAY_PATH; }

TestGateway::TestGateway(Options options) : process_(commandLine(options)) {
  auto listening = waitEvent("listening");
  if (!listening) throw std::runtime_error("the test gateway did not start");
  // Throws if the listening event has no numeric port field.
  port_ = (*listening)["port"].get<std::uint16_t>();
}

TestGateway::~TestGateway() {
  process_.closeInput();  // the gateway exits when its input ends
  // If the gateway does not exit within a second, the Subprocess destructor kills it.
  process_.wait(std::chrono::seconds(1));
}

std::string TestGateway::send(Json command) {
  // Generated ids run c1, c2, ... for each gateway. A non-string id that was given is returned as
  // its JSON text, so 7 becomes "7".
  if (!command.contains("id")) command["id"] = "c" + std::to_string(nextId_++);
  std::string id =
      command["id"].is_string() ? command["id"].get<std::string>() : command["id"].dump();
  process_.write(command.dump() + "\n");
  return id;
}

TestGateway::Json TestGateway::run(Json command, Limit limit) {
  Json id = send(std::move(command));
  auto end = waitFor(
      [&](const Json& e) {
        return e.value("id", Json()) == id && (e["event"] == "done" || e["event"] == "error");
      },
      limit);
  return end ? *end : Json();
}

std::optional<TestGateway::Json> TestGateway::waitFor(const std::function<bool(const Json&)>& match,
                                                      Limit limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto found = take(match)) return found;
    auto left = std::chrono::duration_cast<Limit>(until - std::chrono::steady_clock::now());
    // Each newly read line causes the whole queue to be scanned again.
    if (left.count() <= 0 || !readOne(left)) return std::nullopt;
  }
}

std::optional<TestGateway::Json> TestGateway::waitEvent(const std::string& name, Limit limit) {
  return waitFor([&](const Json& e) { return e.value("event", "") == name; }, limit);
}

std::optional<TestGateway::Json> TestGateway::waitEvent(const std::string& name,
                                                        const std::string& id, Limit limit) {
  return waitFor(
      [&](const Json& e) { return e.value("event", "") == name && e.value("id", Json()) == id; },
      limit);
}

std::optional<TestGateway::Json> TestGateway::poll(const std::function<bool(const Json&)>& match) {
  // Reads with a 1 ms limit until a read times out or output ends, so everything already written
  // gets queued.
  while (readOne(Limit(1))) {
  }
  return take(match);
}

std::optional<TestGateway::Json> TestGateway::take(const std::function<bool(const Json&)>& match) {
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (match(*it)) {
      Json e = std::move(*it);
      events_.erase(it);
      return e;
    }
  }
  return std::nullopt;
}

bool TestGateway::readOne(Limit limit) {
  auto line = process_.readLine(limit);
  if (!line) return false;
  Json e = Json::parse(*line, nullptr, false);
  // Unparsable lines become unparsed events that hold the raw line, so a parse failure neither
  // throws nor is lost.
  events_.push_back(e.is_discarded() ? Json{{"event", "unparsed"}, {"line", *line}} : std::move(e));
  return true;
}

}  // namespace qm::testing

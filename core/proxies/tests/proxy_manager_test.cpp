/*
 * Tests ProxyManager against a gateway that records each register and unregister call, and a probe
 * whose reachable URLs the test switches on and off. Each test builds a fresh manager on a
 * two-thread runtime, so its first proxy gets port 19100. The tests pin down port numbering, what
 * restart and stop tell the gateway, how probe results and provider type decide registration, how
 * health passes withdraw and restore a model, and how traffic samples are counted and capped.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "core/base/runtime.h"
#include "core/proxies/proxy_manager.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/raw_http.h"
#include "testing/recording_registry.h"

namespace qm::proxies {
namespace {

// Holds a loopback port so that nobody else can listen on it.
class PortBlocker {
 public:
  // Binds and listens on the loopback port; ok_ is true only when both succeed, and the && skips
  // listen when bind already failed.
  explicit PortBlocker(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing the socket frees the port again when the blocker goes out of scope.
  ~PortBlocker() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

// Answers from a set of URLs that count as up; records every probe.
class Backends {
 public:
  // The returned probe captures this, so a Backends must outlive whatever holds the probe. A URL
  // that is up yields an empty Status; any other URL yields an Error. The model name is recorded
  // on every call, reachable or not.
  Probe probe() {
    return [this](const std::string& model, const std::string&, const std::string& url) -> Status {
      std::lock_guard lock(mu_);
      probed_.push_back(model);
      if (up_.contains(url)) return std::nullopt;
      return Error{"cannot reach " + url};
    };
  }
  void set(const std::string& url, bool up) {
    std::lock_guard lock(mu_);
    if (up) up_.insert(url);
    else up_.erase(url);
  }
  size_t probes() {
    std::lock_guard lock(mu_);
    return probed_.size();
  }

 private:
  // Guards both up_ and probed_, because the manager may call the probe from its own threads while
  // the test calls set or probes.
  std::mutex mu_;
  std::set<std::string> up_;
  std::vector<std::string> probed_;
};

// Member order matters: logs is built first so it sees every message, and manager is built last so
// it is destroyed first, before the gateway and the backends its pointer and probe refer to.
class ProxyManagerTest : public ::testing::Test {
 protected:
  testing::LogCapture logs;
  Runtime runtime{2};
  testing::RecordingRegistry gateway;
  Backends backends;
  ProxyManager manager{runtime.io(), &gateway, backends.probe()};
};

// A stopped model's port is not handed out again: m gets 19100, then 19101 after a stop, and n
// gets 19102.
TEST_F(ProxyManagerTest, PortsCountUpAndAreNeverReused) {
  backends.set("http://a", true);
  auto first = manager.StartProxy("m", "ollama", "http://a", 0, "");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->Port, 19100);
  EXPECT_EQ((*first)->LocalURL, "http://127.0.0.1:19100");
  manager.StopProxy("m");
  auto second = manager.StartProxy("m", "ollama", "http://a", 0, "");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->Port, 19101);
  auto other = manager.StartProxy("n", "vllm", "http://a", 0, "");
  EXPECT_EQ((*other)->Port, 19102);
  // The start log names the model, the backend type, the local URL and the target.
  EXPECT_TRUE(logs.contains("[PROXY] started m (ollama) on http://127.0.0.1:19101 -> http://a"));
  EXPECT_EQ(gateway.calls(), (std::vector<std::string>{"register m http://127.0.0.1:19100",
                                                       "unregister m",
                                                       "register m http://127.0.0.1:19101",
                                                       "register n http://127.0.0.1:19102"}));
}

// Starting a model that is already running stops the old proxy first, logs it as stopped, sends no
// unregister for it and keeps only the new entry.
TEST_F(ProxyManagerTest, RestartReplacesTheRunningProxy) {
  backends.set("http://a", true);
  auto old = *manager.StartProxy("m", "ollama", "http://a", 0, "");
  auto fresh = *manager.StartProxy("m", "ollama", "http://a", 0, "");
  EXPECT_FALSE(old->running());
  EXPECT_TRUE(fresh->running());
  EXPECT_TRUE(logs.contains("[PROXY] stopped m"));
  // The old one is neither unregistered nor left in the list.
  EXPECT_EQ(gateway.calls(), (std::vector<std::string>{"register m http://127.0.0.1:19100",
                                                       "register m http://127.0.0.1:19101"}));
  EXPECT_EQ(manager.GetProxyStatus().size(), 1u);
}

// The blocker holds 19101, the port the second start would take, so that start fails.
TEST_F(ProxyManagerTest, AFailedListenSpendsThePortAndLeavesTheStoppedProxyListed) {
  backends.set("http://a", true);
  ASSERT_TRUE(manager.StartProxy("m", "ollama", "http://a", 0, "").ok());
  // The blocker stays alive for the rest of the test; only 19101 is held, so 19102 is still free.
  PortBlocker blocker(19101);
  ASSERT_TRUE(blocker.ok());
  auto failed = manager.StartProxy("m", "ollama", "http://a", 0, "");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("failed to listen on port 19101: "))
      << failed.error().message;
  // After the failed start the earlier proxy for m is stopped but still listed on its old port
  // 19100, and the port the failed start tried to use is not handed out again.
  EXPECT_FALSE(manager.IsModelProxyRunning("m"));
  auto status = manager.GetProxyStatus();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["running"], false);
  EXPECT_EQ(status[0]["port"], 19100);
  // The next start takes the next number.
  EXPECT_EQ((*manager.StartProxy("m", "ollama", "http://a", 0, ""))->Port, 19102);
}

// Start order here is c, then l.
TEST_F(ProxyManagerTest, RegistrationFollowsProbeAndProviderType) {
  // Commercial: registered at once, never probed, listed as available.
  auto commercial = *manager.StartProxy("c", "commercial", "https://api.example", 3, "key");
  // The proxy object for a commercial backend keeps ModelAvailable false, yet its status entry
  // reports available true.
  EXPECT_FALSE(commercial->ModelAvailable);
  EXPECT_EQ(backends.probes(), 0u);
  // Local and unreachable: runs, but the gateway is not told.
  auto local = *manager.StartProxy("l", "vllm", "http://down", 0, "");
  EXPECT_TRUE(local->running());
  EXPECT_TRUE(logs.contains("[PROXY] l not available at http://down, skipping gateway registration"));
  EXPECT_EQ(gateway.calls(), (std::vector<std::string>{"register c http://127.0.0.1:19100"}));

  auto status = manager.GetProxyStatus();
  ASSERT_EQ(status.size(), 2u);
  // Status entries come out ordered by model name: c before l here, and in the health test c
  // before m although m started first.
  EXPECT_EQ(json::encode(status[0]),
            R"({"available":true,"backend":"commercial","localURL":"http://127.0.0.1:19100",)"
            R"("modelName":"c","port":19100,"running":true,"targetURL":"https://api.example"})");
  EXPECT_EQ(status[1]["available"], false);
}

// Stopping an unknown model, or stopping all with nothing running, makes no gateway calls; an
// empty manager reports status as JSON null, not as an empty list.
TEST_F(ProxyManagerTest, StopOfUnknownModelTellsNobody) {
  manager.StopProxy("nothing");
  manager.StopAll();
  EXPECT_TRUE(gateway.calls().empty());
  EXPECT_TRUE(manager.GetProxyStatus().is_null());
  EXPECT_TRUE(manager.GetProxyTraffic().empty());
}

// Clearing the gateway drops the registration calls so only the unregisters are left.
TEST_F(ProxyManagerTest, StopAllStopsAndUnregistersEveryProxy) {
  backends.set("http://a", true);
  auto a = *manager.StartProxy("a", "ollama", "http://a", 0, "");
  auto b = *manager.StartProxy("b", "commercial", "https://p", 1, "k");
  gateway.clear();
  manager.StopAll();
  EXPECT_FALSE(a->running());
  EXPECT_FALSE(b->running());
  std::vector<std::string> calls = gateway.calls();
  // The calls are sorted because the test does not depend on the order in which StopAll
  // unregisters.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"unregister a", "unregister b"}));
  EXPECT_TRUE(manager.GetProxyStatus().is_null());
}

// A health pass only acts on a change: two passes with the backend down give one unregister and
// one log line, and two passes after recovery give one register.
TEST_F(ProxyManagerTest, HealthPassWithdrawsAndRestoresExactlyOnce) {
  backends.set("http://a", true);
  auto proxy = *manager.StartProxy("m", "ollama", "http://a", 0, "");
  manager.StartProxy("c", "commercial", "https://p", 2, "k");
  gateway.clear();
  // Counts the probes the two starts already made, so each pass is measured on its own.
  size_t probesBefore = backends.probes();

  manager.checkAndRecover();  // nothing changed
  EXPECT_TRUE(gateway.calls().empty());
  // One probe per pass, for m only.
  EXPECT_EQ(backends.probes(), probesBefore + 1);  // the commercial proxy is not probed

  backends.set("http://a", false);
  manager.checkAndRecover();
  manager.checkAndRecover();
  EXPECT_EQ(gateway.calls(), (std::vector<std::string>{"unregister m"}));
  EXPECT_EQ(logs.count("[PROXY] m went offline, unregistering from gateway"), 1u);
  // Going offline withdraws the model from the gateway but leaves its proxy running.
  EXPECT_TRUE(proxy->running());
  EXPECT_EQ(manager.GetProxyStatus()[1]["available"], false);

  backends.set("http://a", true);
  manager.checkAndRecover();
  manager.checkAndRecover();
  EXPECT_EQ(gateway.calls(),
            (std::vector<std::string>{"unregister m", "register m http://127.0.0.1:19100"}));
  EXPECT_EQ(logs.count("[PROXY] m recovered, registering to gateway"), 1u);
}

// The backend is down at start, so m is neither available nor registered until a background pass
// finds it up.
TEST_F(ProxyManagerTest, HealthTaskRunsPassesOnItsOwn) {
  auto proxy = *manager.StartProxy("m", "ollama", "http://a", 0, "");
  EXPECT_FALSE(proxy->ModelAvailable);
  backends.set("http://a", true);
  manager.StartHealthCheck(std::chrono::milliseconds(5));
  manager.StartHealthCheck(std::chrono::milliseconds(5));  // a second start does nothing
  EXPECT_TRUE(testing::eventually([&] { return proxy->ModelAvailable.load(); }));
  // Only one register call appears, from the pass that saw m come up.
  EXPECT_EQ(gateway.calls(), (std::vector<std::string>{"register m http://127.0.0.1:19100"}));
}

// Each request carries a five-byte body, so two requests give 10 bytes; each recordTraffic call
// closes one sample interval.
TEST_F(ProxyManagerTest, TrafficSamplesCountRequestsAndBodyBytes) {
  testing::LoopbackServer backend([](const testing::Request&, testing::Reply& r) { r.send(200, "{}"); });
  backends.set(backend.url(), true);
  auto proxy = *manager.StartProxy("m", "vllm", backend.url(), 0, "");
  // A freshly started proxy already has an entry in the traffic map, with no samples yet.
  EXPECT_TRUE(manager.GetProxyTraffic().at("m").empty());

  // Two requests in one interval, none in the next.
  for (int i = 0; i < 2; ++i) {
    // Connection: close makes the proxy end the connection after each answer, so rawExchange can
    // read to the end.
    std::string got = testing::rawExchange(
        uint16_t(proxy->Port),
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  }
  // The proxy logs one line as a request arrives and one as its answer goes back.
  EXPECT_TRUE(logs.contains("[PROXY] → POST /v1/chat/completions from 127.0.0.1:"));
  EXPECT_TRUE(logs.contains("[PROXY] ← POST /v1/chat/completions ("));
  proxy->recordTraffic();
  proxy->recordTraffic();
  auto samples = manager.GetProxyTraffic().at("m");
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].Requests, 2);
  EXPECT_EQ(samples[0].Bytes, 10);
  // An interval with no requests still produces a sample, with both counts zero.
  EXPECT_EQ(samples[1].Requests, 0);
  EXPECT_EQ(samples[1].Bytes, 0);
  EXPECT_GE(samples[1].Timestamp, samples[0].Timestamp);

  // With 72 samples recorded in all, the list does not grow past kMaxTrafficPoints.
  for (int i = 0; i < 70; ++i) proxy->recordTraffic();
  EXPECT_EQ(proxy->GetTraffic().size(), kMaxTrafficPoints);
}

// A target that cannot be parsed does not make StartProxy fail; the proxy runs and answers every
// request itself with a 500 and a plain-text reason.
TEST_F(ProxyManagerTest, UnparsableTargetAnswers500ButRuns) {
  auto proxy = *manager.StartProxy("m", "vllm", "http://[::1", 0, "");
  EXPECT_TRUE(proxy->running());
  std::string got = testing::rawExchange(
      uint16_t(proxy->Port), "GET /v1/models HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\ninvalid target URL\n")) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos);
}

}  // namespace
}  // namespace qm::proxies

/*
 * Drives App through a Core built over a fake host, a temporary config folder and a scripted
 * reachability probe, and checks the effects through captured log lines, recorded events, gateway
 * and proxy status and the backend settings file. Each test calls makeCore first, after writing
 * any settings file it needs, so the Core sees that file from the start. ScriptedProbe keeps its
 * state behind shared pointers, so any copy of it shares one down list and one counter, and the
 * fixture's instance both steers and observes whatever copy the Core holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "core/app/core.h"
#include "core/base/files.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/fake_host.h"
#include "testing/log_capture.h"

namespace qm::app {
namespace {

// A probe that finds the model unless its URL is listed as down; counts calls.
struct ScriptedProbe {
  // Shared, so every copy locks the same mutex over the same set.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> down = std::make_shared<std::set<std::string>>();
  // Counted atomically and outside the lock; tests take a snapshot before a call and compare it
  // after to prove that no probe ran.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  // An empty Status means the model was found. An Error carries the text that SetModelBackend
  // returns under "error". The model name and the unnamed second argument play no part in the
  // answer.
  Status operator()(const std::string& model, const std::string&, const std::string& url) const {
    // Incremented before the URL is looked at, so refused probes are counted too.
    ++*calls;
    std::lock_guard lock(*mu);
    if (down->contains(url)) return Error::format("cannot reach %s: refused", url);
    (void)model;
    return std::nullopt;
  }
  // Marks one URL as unreachable for the rest of the test; nothing removes it again.
  void setDown(const std::string& url) {
    std::lock_guard lock(*mu);
    down->insert(url);
  }
};

// Members are destroyed in reverse order, so core, declared last, goes first, while the host, the
// log capture, the events and the temporary folder it was built around still exist.
class AppTest : public ::testing::Test {
 protected:
  testing::TempConfigDir dir;
  testing::FakeHost host;
  testing::LogCapture logs;
  ScriptedProbe probe;
  std::vector<std::pair<std::string, json::Value>> events;
  std::mutex eventsMu;
  std::unique_ptr<Core> core;

  // Built on demand rather than in the constructor, so a test can first write a settings file or
  // mark URLs down. The first endpoint is the gateway address that the startup log line and
  // GetGatewayStatus report.
  void makeCore() {
    core = std::make_unique<Core>(
        host, Endpoints{"gw.test:19000", "https://api.test:88", "https://login.test/login"}, probe);
    // Each append takes eventsMu, so events emitted from different threads don't race on the
    // vector.
    core->events.attach([this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(eventsMu);
      events.emplace_back(std::string(name), payload);
    });
  }
  App& app() { return core->app; }
};

// With no stored login, startup returns true and runs every step: config, auth, sleep prevention
// (on by default), and one start each of the tray and the URL handler.
TEST_F(AppTest, StartupWithoutLoginRunsEveryStep) {
  makeCore();
  EXPECT_TRUE(app().startup());
  EXPECT_TRUE(logs.contains("[CONFIG] initialized: gateway=gw.test:19000 api=https://api.test:88"));
  EXPECT_TRUE(logs.contains("[AUTH] startup complete: loggedIn=false"));
  EXPECT_TRUE(logs.contains("[POWER] sleep prevention requested (no-op on this platform)"));
  EXPECT_TRUE(app().GetPreventSleep());
  EXPECT_EQ(host.trayStarted, 1);
  EXPECT_EQ(host.urlHandlerRegistered, 1);
  EXPECT_EQ(core->gateway.GetGatewayStatus().Address, "gw.test:19000");
}

// Turning prevention off logs nothing. Each request to turn it on logs again, even when it is
// already on, so two calls give two lines.
TEST_F(AppTest, PreventSleepLogsOnlyWhenTurnedOn) {
  makeCore();
  app().SetPreventSleep(false);
  EXPECT_FALSE(app().GetPreventSleep());
  EXPECT_EQ(logs.count("[POWER]"), 0u);
  app().SetPreventSleep(true);
  app().SetPreventSleep(true);
  EXPECT_EQ(logs.count("[POWER] sleep prevention requested"), 2u);
}

// Until a model has a saved backend, its config lists all five kinds with empty defaults, keys in
// sorted order. Once one kind is saved, only saved kinds appear.
TEST_F(AppTest, BackendDefaultsListEveryKindUntilOneIsSaved) {
  makeCore();
  EXPECT_EQ(json::encode(app().GetModelBackendConfig("m")),
            R"({"backends":{"commercial":{"url":"","enabled":false,"providerType":0,"apiKey":""},)"
            R"("llamacpp":{"url":"","enabled":false,"providerType":0,"apiKey":""},)"
            R"("lmstudio":{"url":"","enabled":false,"providerType":0,"apiKey":""},)"
            R"("ollama":{"url":"","enabled":false,"providerType":0,"apiKey":""},)"
            R"("vllm":{"url":"","enabled":false,"providerType":0,"apiKey":""}}})");
  app().SetModelBackend("m", "vllm", "http://127.0.0.1:1", false, 0, "");
  EXPECT_EQ(json::encode(app().GetModelBackendConfig("m")),
            R"({"backends":{"vllm":{"url":"http://127.0.0.1:1","enabled":false,"providerType":0,"apiKey":""}}})");
}

TEST_F(AppTest, SetModelBackendDecidesWhatRuns) {
  makeCore();
  probe.setDown("http://down.test");
  // Snapshot of the probe count, used to show that the disabled setting and the URL-less setting
  // probed nothing.
  int probesBefore = *probe.calls;

  // Disabled, or enabled without a URL: stored, nothing runs, no error.
  for (auto [enabled, url] : {std::pair{false, "http://up.test"}, std::pair{true, ""}}) {
    // Both settings are stored and answer running=false with an empty localURL.
    auto r = app().SetModelBackend("m", "vllm", url, enabled, 0, "");
    EXPECT_EQ(json::encode(r), R"({"localURL":"","running":false})");
  }
  EXPECT_EQ(*probe.calls, probesBefore);

  // Unreachable local server: stored enabled, error, no proxy.
  auto down = app().SetModelBackend("m", "ollama", "http://down.test", true, 0, "");
  // The setting is still saved as enabled even though the probe failed. The error text is the
  // probe's own.
  EXPECT_EQ(json::encode(down),
            R"({"error":"cannot reach http://down.test: refused","localURL":"","running":false})");
  EXPECT_TRUE(logs.contains("[CONFIG] model m not reachable at http://down.test, proxy not started"));
  EXPECT_FALSE(app().IsModelProxyRunning("m"));
  EXPECT_EQ(app().GetModelBackendConfig("m")["backends"]["ollama"]["enabled"], true);

  // Reachable: a proxy on the first port, registered with the gateway.
  auto up = app().SetModelBackend("m", "ollama", "http://up.test", true, 0, "");
  EXPECT_EQ(json::encode(up), R"({"localURL":"http://127.0.0.1:19100","running":true})");
  EXPECT_TRUE(app().IsModelProxyRunning("m"));
  EXPECT_EQ(core->gateway.GetGatewayStatus().ModelCount, 1);

  // Disabling another kind of the model stops whatever serves it.
  app().SetModelBackend("m", "vllm", "http://up.test", false, 0, "");
  // Disabling vllm stops the proxy that the ollama setting started, so what runs is tracked per
  // model rather than per kind.
  EXPECT_FALSE(app().IsModelProxyRunning("m"));
  EXPECT_EQ(core->gateway.GetGatewayStatus().ModelCount, 0);

  // A commercial backend starts without any probe.
  int before = *probe.calls;
  // A commercial kind skips the probe. Provider type 2 and key "sk" are stored with it.
  auto commercial = app().SetModelBackend("c", "commercial", "https://api.example", true, 2, "sk");
  EXPECT_EQ(commercial["running"], true);
  EXPECT_EQ(*probe.calls, before);

  // Every change reached the file.
  config::BackendStore reread;
  // A fresh store reads the file back, so these checks see what reached disk, not what sits in
  // memory.
  reread.load();
  // Model m holds two kinds, ollama and vllm, even though both are now disabled.
  EXPECT_EQ(reread.snapshot().at("m").Backends.size(), 2u);
  EXPECT_EQ(reread.snapshot().at("c").Backends.at("commercial").APIKey, "sk");
}

// Of the four saved entries, only the two of model "two" are enabled with a URL. "off" is disabled
// and "empty" has no URL, so exactly two restart lines appear.
TEST_F(AppTest, RestoreStartsEveryEnabledBackendAndTheLastStartWins) {
  {
    config::ModelConfigs saved;
    saved["two"].Backends["ollama"] = {"http://a.test", true, 0, ""};
    saved["two"].Backends["vllm"] = {"http://b.test", true, 0, ""};
    saved["off"].Backends["vllm"] = {"http://c.test", false, 0, ""};
    saved["empty"].Backends["vllm"] = {"", true, 0, ""};
    // writePrivateFile answers an empty error on success, hence ASSERT_FALSE.
    ASSERT_FALSE(writePrivateFile(config::BackendStore::path(), config::encodeFile(saved)));
  }
  // Even with b.test marked down, both restarts are expected to be logged and to start a proxy.
  probe.setDown("http://b.test");
  makeCore();
  ASSERT_TRUE(app().startup());
  EXPECT_EQ(logs.count("[RESTORE] restarting proxy: "), 2u);
  // Both starts ran; the later one replaced the earlier proxy.
  ASSERT_TRUE(testing::eventually([&] { return logs.count("[PROXY] started two") == 2; }));
  auto status = core->proxyManager.GetProxyStatus();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["modelName"], "two");
  // Port 19101: the second start took the port after 19100, and its proxy replaced the first one
  // for the same model.
  EXPECT_EQ(status[0]["port"], 19101);
  EXPECT_EQ(status[0]["running"], true);
}

// Logout stops the model's proxy, leaves the backends file in place and emits exactly one
// auth:logout event with an empty object.
TEST_F(AppTest, LogoutKeepsBackendSettings) {
  makeCore();
  app().SetModelBackend("m", "ollama", "http://up.test", true, 0, "");
  app().Logout();
  EXPECT_FALSE(app().IsModelProxyRunning("m"));
  EXPECT_TRUE(std::filesystem::exists(dir.dir() / config::kBackendsFileName));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "auth:logout");
  EXPECT_EQ(json::encode(events[0].second), "{}");
}

}  // namespace
}  // namespace qm::app

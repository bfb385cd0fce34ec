// A Core whose service is the fake one over real HTTPS, with the events, the
// browser requests and both log channels recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app/core.h"
#include "core/auth/stored_login.h"
#include "core/base/files.h"
#include "testing/env.h"
#include "testing/fake_host.h"
#include "testing/fake_service.h"
#include "testing/log_capture.h"
#include "testing/slog_capture.h"

namespace qm::app {

// Base for tests that talk to the fake service over HTTPS. core is declared last, so it is
// destroyed before the service, the host and the captures it uses.
class SessionTest : public ::testing::Test {
 protected:
  // TLS clients read SSL_CERT_FILE, so the Core trusts the fake service's certificate; this runs
  // after every member is built.
  SessionTest() { env.set("SSL_CERT_FILE", service.caFile().c_str()); }

  void makeCore() {
    // Unlike AppTest's Core, this one is given no probe.
    core = std::make_unique<Core>(
        host, Endpoints{"gw.test:19000", service.baseURL(), service.loginPage()});
    core->events.attach([this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(eventsMu);
      events.emplace_back(std::string(name), payload);
    });
  }
  App& app() { return core->app; }

  // Returns a copy taken under the lock, so callers can iterate while events keep arriving.
  std::vector<std::pair<std::string, json::Value>> sent() {
    std::lock_guard lock(eventsMu);
    return events;
  }
  // The payloads of one event, encoded.
  std::vector<std::string> sent(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, payload] : sent())
      if (n == name) out.push_back(json::encode(payload));
    return out;
  }

  // The standard channel's lines since the last call.
  std::vector<std::string> newLogLines() {
    auto all = logs.lines();
    // std::min keeps the start inside the vector if the capture holds fewer lines than the mark;
    // the first call returns every line so far.
    std::vector<std::string> added(all.begin() + std::min(logMark, all.size()), all.end());
    logMark = all.size();
    return added;
  }

  std::filesystem::path authFile() const { return dir.dir() / auth::kAuthFileName; }
  std::filesystem::path backendsFile() const { return dir.dir() / config::kBackendsFileName; }
  void storeLogin(const auth::StoredLogin& login) { storeAuthText(auth::encodeStoredLogin(login)); }
  void storeAuthText(const std::string& text) {
    std::filesystem::create_directories(dir.dir());
    // An ASSERT in a void helper returns only from the helper, not from the calling test.
    ASSERT_FALSE(writePrivateFile(authFile().string(), text));
  }
  // "<missing>" makes a comparison against an absent file fail with readable text.
  std::string authText() const { return readFile(authFile().string()).value_or("<missing>"); }
  unsigned authMode() const {
    struct stat st {};
    if (::stat(authFile().c_str(), &st) != 0) return 0;
    // Keeps only the permission bits; 0 means the file could not be stat'ed.
    return st.st_mode & 0777;
  }
  // A backend settings file of the previous user, with nothing to restart.
  void storeBackends() {
    config::ModelConfigs saved;
    // Disabled, so startup has nothing of it to restart.
    saved["old-model"].Backends["vllm"] = {"http://127.0.0.1:1", false, 0, ""};
    std::filesystem::create_directories(dir.dir());
    ASSERT_FALSE(writePrivateFile(backendsFile().string(), config::encodeFile(saved)));
  }

  testing::TempConfigDir dir;
  testing::FakeService service;
  testing::ScopedEnv env;
  testing::FakeHost host;
  testing::LogCapture logs;
  testing::SlogCapture slogs;
  size_t logMark = 0;
  std::mutex eventsMu;
  std::vector<std::pair<std::string, json::Value>> events;
  std::unique_ptr<Core> core;
};

}  // namespace qm::app

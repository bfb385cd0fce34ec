/*
 * Exercises the method table behind core.bindings.call, which takes a method by numeric id or by
 * name together with a JSON array of arguments, and answers either a value or an error. A fixed
 * probe that reports every model as found keeps backend calls away from the network. The call and
 * error helpers fail the test when the outcome is of the wrong kind, but still return a usable
 * value, so one bad case doesn't stop the rest.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/app/core.h"
#include "testing/env.h"
#include "testing/fake_host.h"

namespace qm::app {
namespace {

// Empty Status: every probe reports the model as found.
Status alwaysFound(const std::string&, const std::string&, const std::string&) { return std::nullopt; }

class BindingsTest : public ::testing::Test {
 protected:
  testing::TempConfigDir dir;
  testing::FakeHost host;
  // Declared after dir and host, so the temporary folder and the fake host are set up before the
  // Core is built.
  Core core{host, {"gw.test:19000", "https://api.test:88", "https://login.test/login"}, alwaysFound};

  json::Value call(const json::Value& method, const json::Value& args) {
    auto r = core.bindings.call(method, args);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : json::Value();
  }
  std::string error(const json::Value& method, const json::Value& args) {
    auto r = core.bindings.call(method, args);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().message;
  }
};

// Compares the whole table, so adding, dropping, renaming or renumbering a method fails here.
// Several entries are expected to carry id 0.
TEST_F(BindingsTest, TableHasEveryMethodWithTheNumbersThePageUses) {
  std::map<std::string_view, uint32_t> expected = {
      {"CheckAuth", 0},
      {"CheckModelBackend", 1328888836},
      {"GetAuthStatus", 14599403},
      {"GetGatewayStatus", 3035727601},
      {"GetLoginURL", 0},
      {"GetModelBackendConfig", 3498947090},
      {"GetModels", 3107005965},
      {"GetPlatform", 3709063056},
      {"GetPreventSleep", 855713866},
      {"GetProxyStatus", 1800065723},
      {"GetProxyTraffic", 2407116426},
      {"GetRelayStatus", 0},
      {"GetUserInfo", 0},
      {"IsModelProxyRunning", 0},
      {"Logout", 1110373539},
      {"SetGatewayConfig", 0},
      {"SetModelBackend", 1629667504},
      {"SetPreventSleep", 2791642038},
      {"SetRelayPort", 0},
      {"StartLogin", 1421317340},
      {"StartModelProxy", 0},
      {"StopModelProxy", 0},
      {"TestAuthCallback", 0},
      {"ToggleRelay", 0},
  };
  std::map<std::string_view, uint32_t> actual;
  // Collects the registered methods into a name-to-id map, so both sides compare as sorted maps.
  for (const auto& m : Bindings::methods()) actual[m.name] = m.id;
  EXPECT_EQ(actual, expected);
}

TEST_F(BindingsTest, CallsByNumberAndByName) {
  // The id with an empty array and the name with null both reach GetPlatform; null is taken as no
  // arguments.
  EXPECT_EQ(call(3709063056u, json::Value::array()), "linux");
  EXPECT_EQ(call("GetPlatform", nullptr), "linux");
  EXPECT_EQ(json::encode(call("GetGatewayStatus", {})),
            R"({"connected":false,"address":"127.0.0.1:19000","reconnecting":false,"modelCount":0})");
}

// No range check applies: ports 0 and -7 are stored and read back as given. ToggleRelay flips a
// running flag that starts true.
TEST_F(BindingsTest, RelaySettingsAreKeptUnchecked) {
  EXPECT_EQ(json::encode(call("GetRelayStatus", {})), R"({"running":true,"port":18080})");
  EXPECT_EQ(call("ToggleRelay", {})["running"], false);
  EXPECT_EQ(call("ToggleRelay", {})["running"], true);
  EXPECT_EQ(call("SetRelayPort", {0})["port"], 0);
  EXPECT_EQ(call("SetRelayPort", {-7})["port"], -7);
  EXPECT_EQ(call("GetRelayStatus", {})["port"], -7);
}

// Each case is rejected before the method runs. Messages name the method, the 1-based argument
// position and the parameter name. providerType accepts only integers from 0 to 65535, so 65536,
// -1, 1.5 and 70000 all fail.
TEST_F(BindingsTest, WrongArgumentsGetAClearErrorAndChangeNothing) {
  struct Case {
    json::Value method;
    json::Value args;
    const char* error;
  } cases[] = {
      {"SetModelBackend", {"m", "vllm", "http://x", true, 0},
       "SetModelBackend: expected 6 arguments, got 5"},
      {"SetModelBackend", {"m", "vllm", "http://x", true, 65536, ""},
       "SetModelBackend: argument 5 (providerType) must be an integer from 0 to 65535"},
      {1629667504u, {"m", "vllm", "http://x", true, -1, ""},
       "SetModelBackend: argument 5 (providerType) must be an integer from 0 to 65535"},
      {"SetModelBackend", {"m", "vllm", "http://x", true, 1.5, ""},
       "SetModelBackend: argument 5 (providerType) must be an integer from 0 to 65535"},
      {"SetModelBackend", {"m", "vllm", "http://x", "yes", 0, ""},
       "SetModelBackend: argument 4 (enabled) must be a boolean"},
      {"GetModelBackendConfig", {nullptr}, "GetModelBackendConfig: argument 1 (modelName) must be a string"},
      {"SetPreventSleep", {}, "SetPreventSleep: expected 1 arguments, got 0"},
      {"GetPlatform", {1}, "GetPlatform: expected 0 arguments, got 1"},
      {"StartModelProxy", {"m", "vllm", "http://x", 70000, ""},
       "StartModelProxy: argument 4 (providerType) must be an integer from 0 to 65535"},
      {"SetRelayPort", {"80"}, "SetRelayPort: argument 1 (port) must be an integer"},
      {"SetModelBackend", json::Value::object(), "SetModelBackend: arguments must be a JSON array"},
      {"NoSuchMethod", {}, "no bound method named NoSuchMethod"},
      {12345u, {}, "no bound method with id 12345"},
      {true, {}, "the method must be given by its number or its name"},
  };
  // The arguments are printed on failure to tell cases apart.
  for (const auto& c : cases) EXPECT_EQ(error(c.method, c.args), c.error) << json::encode(c.args);
  // Nothing was stored or started by the rejected calls.
  EXPECT_FALSE(std::filesystem::exists(dir.dir() / config::kBackendsFileName));
  EXPECT_TRUE(call("GetProxyStatus", {}).is_null());
}

}  // namespace
}  // namespace qm::app

// The environment the program reads and sets at start.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/env_endpoints.h"
#include "shell/sandbox_env.h"
#include "testing/env.h"

namespace qm::shell {
namespace {

// Each pass builds its own ScopedEnv, so both starting values, missing and empty, are tested on
// their own.
TEST(SandboxVariable, SetToOneWhenUnsetOrEmpty) {
  for (const char* before : {static_cast<const char*>(nullptr), ""}) {
    testing::ScopedEnv env;
    env.set(kWebKitSandboxVariable, before);
    disableWebKitSandboxUnlessSet();
    EXPECT_STREQ(std::getenv(kWebKitSandboxVariable), "1");
  }
}

TEST(SandboxVariable, AnyValueAlreadyThereStays) {
  // Only a missing or empty value is replaced; "0" and even a lone space are kept as they are.
  for (const char* before : {"0", "1", "no", " "}) {
    testing::ScopedEnv env;
    env.set(kWebKitSandboxVariable, before);
    disableWebKitSandboxUnlessSet();
    EXPECT_STREQ(std::getenv(kWebKitSandboxVariable), before);
  }
}

// Each endpoint falls back on its own: an unset gateway and an empty API URL both give the
// built-in value, while the set login URL replaces only itself.
TEST(Endpoints, BuiltInUnlessReplaced) {
  testing::ScopedEnv env;
  env.set("QUILLMERE_GATEWAY", nullptr);
  env.set("QUILLMERE_API_URL", "");
  env.set("QUILLMERE_LOGIN_URL", "https://127.0.0.1:9/login");
  auto built = app::builtInEndpoints();
  auto endpoints = endpointsFromEnvironment();
  EXPECT_EQ(endpoints.gatewayAddress, built.gatewayAddress);
  EXPECT_EQ(endpoints.apiBaseURL, built.apiBaseURL);
  EXPECT_EQ(endpoints.loginPage, "https://127.0.0.1:9/login");

  // Reading again after changing the variables shows that endpointsFromEnvironment looks at the
  // environment on each call.
  env.set("QUILLMERE_GATEWAY", "127.0.0.1:1");
  env.set("QUILLMERE_API_URL", "https://127.0.0.1:2");
  endpoints = endpointsFromEnvironment();
  EXPECT_EQ(endpoints.gatewayAddress, "127.0.0.1:1");
  EXPECT_EQ(endpoints.apiBaseURL, "https://127.0.0.1:2");
}

}  // namespace
}  // namespace qm::shell

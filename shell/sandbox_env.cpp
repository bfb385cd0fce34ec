/*
 * Sets WebKit's sandbox variable to 1 only when it is unset or empty.
 */
#include "shell/sandbox_env.h"

#include <cstdlib>

namespace qm::shell {

void disableWebKitSandboxUnlessSet() {
  const char* value = std::getenv(kWebKitSandboxVariable);
  if (value == nullptr || *value == '\0') setenv(kWebKitSandboxVariable, "1", 1);
}

}  // namespace qm::shell

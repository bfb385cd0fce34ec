/*
 * Builds the endpoints from the built-in set, then replaces each of the three fields whose
 * environment variable holds non-empty text.
 */
#include "shell/env_endpoints.h"

#include <cstdlib>

namespace qm::shell {
namespace {

void override(std::string& field, const char* variable) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') field = value;
}

}  // namespace

app::Endpoints endpointsFromEnvironment() {
  app::Endpoints endpoints = app::builtInEndpoints();
  override(endpoints.gatewayAddress, "QUILLMERE_GATEWAY");
  override(endpoints.apiBaseURL, "QUILLMERE_API_URL");
  override(endpoints.loginPage, "QUILLMERE_LOGIN_URL");
  return endpoints;
}

}  // namespace qm::shell

/*
 * Supplies the endpoints the desktop program uses when none are handed in.
 */
#include "core/app/endpoints.h"

namespace qm::app {

Endpoints builtInEndpoints() {
  return {.gatewayAddress = "api.orrelin.network:19000",
          .apiBaseURL = "https://api.orrelin.network:88",
          .loginPage = "https://app.orrelin.network/login"};
}

}  // namespace qm::app

// The service's endpoints. The desktop program uses the built-in ones; the
// headless host and the tests hand in their own.
#pragma once

#include <string>

namespace qm::app {

struct Endpoints {
  std::string gatewayAddress;  // host:port of the gateway
  std::string apiBaseURL;      // GraphQL endpoint = apiBaseURL + "/gql"
  std::string loginPage;       // the web login page
};

// The service's API host, port 19000 for the gateway and 88 for the API, and
// the web login page.
Endpoints builtInEndpoints();

}  // namespace qm::app

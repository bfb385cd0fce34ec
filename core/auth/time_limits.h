// How long each request to the service may take, the reading of the whole
// answer included.
#pragma once

#include <chrono>

namespace qm::auth {

struct ServiceTimeLimits {
  std::chrono::milliseconds check{5000};       // session check
  std::chrono::milliseconds refresh{10000};    // token refresh
  std::chrono::milliseconds catalogue{15000};  // model catalogue
};

}  // namespace qm::auth

// The plainest HTTP client: sends bytes to a loopback port and reads until
// the server closes. For requests that end with "Connection: close".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::testing {

std::string rawExchange(uint16_t port, std::string_view request);

}  // namespace qm::testing

// Small texts the local proxies log.
#pragma once

#include <string>
#include <string_view>

#include "core/proxies/http_server.h"

namespace qm::proxies {

// "127.0.0.1:5000", "[::1]:5000".
std::string endpointText(const tcp::endpoint& endpoint);
// The path of a request target, without the query.
std::string pathOf(std::string_view target);

}  // namespace qm::proxies

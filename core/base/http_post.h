// One synchronous HTTPS POST through libcurl, for the service's API: a new
// handle per request, one time limit for the whole exchange (body included),
// proxies from the environment (never for loopback), certificate verification
// against the system roots, or against $SSL_CERT_FILE / $SSL_CERT_DIR when set.
// Redirects are followed as browsers do (at most 10; 301 to 303 go on as GET).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace qm {

struct HttpResponse {
  int status = 0;
  std::string body;
};

struct HttpPostOptions {
  std::chrono::milliseconds timeout{10000};
  size_t maxBody = size_t(16) << 20;
};

// `headers` are whole lines ("Content-Type: application/json"). Anything short
// of a complete answer (refused, timed out, TLS failure, body cut short or
// larger than the limit) is an error worded `Post "<url>": <cause>`.
Result<HttpResponse> httpPost(const std::string& url, const std::vector<std::string>& headers,
                              std::string_view body, const HttpPostOptions& options = {});

}  // namespace qm

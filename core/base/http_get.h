// One plain HTTP GET through libcurl, for small answers from nearby servers:
// redirects followed (at most 10), the environment's proxy variables honoured
// except for localhost and loopback, system CA roots verified. No headers of
// our own are sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/base/error.h"

namespace qm {

struct HttpAnswer {
  int status = 0;
  std::string body;
  // Set when the answer's head arrived but its body was cut short (closed,
  // timed out, larger than the limit); `body` then holds what came.
  Status bodyError;
};

struct HttpGetOptions {
  std::chrono::milliseconds timeout{5000};  // connect, redirects and body together
  size_t maxBody = size_t(16) << 20;
};

// No answer at all (refused, unresolvable, timed out, TLS failure, too many
// redirects) is an error worded `Get "<url>": <cause>`.
Result<HttpAnswer> httpGet(const std::string& url, const HttpGetOptions& options = {});

}  // namespace qm

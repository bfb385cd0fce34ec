/*
 * Performs one blocking GET with curl_easy_perform, gathering the body into a Transfer through two
 * callbacks. The header callback starts a fresh answer at every status line, so on failure the
 * code can tell whether the final answer had begun: if so, the partial body returns with bodyError
 * set, otherwise the call fails, naming the last URL reached.
 */
#include "core/base/http_get.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <string_view>

#include "core/base/curl_setup.h"

namespace qm {
namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// What has come so far. Each answer of a redirect chain starts afresh.
struct Transfer {
  size_t maxBody = 0;
  HttpAnswer answer;
  bool headDone = false;   // the current answer's head has ended
  bool redirects = false;  // the current answer names a Location
  bool tooLarge = false;

  // An answer that curl will not follow to somewhere else.
  bool finalAnswerStarted() const {
    // A 3xx naming a Location counts as one curl follows; a 3xx without one stays final.
    bool followed = answer.status / 100 == 3 && redirects;
    // Below 200 covers interim 1xx heads and the 0 left when no status was parsed.
    return headDone && answer.status >= 200 && !followed;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each status line starts a new answer, so the heads of redirects and 1xx replies are dropped.
  if (startsWithNoCase(line, "http/")) {
    t.answer = HttpAnswer{};
    t.headDone = t.redirects = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1);
      // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404; with no digits
      // the status stays 0.
      std::from_chars(code.data(), code.data() + code.size(), t.answer.status);
    }
  } else if (startsWithNoCase(line, "location:")) {
    t.redirects = true;
  } else if (trimmed(line).empty()) {
    // The blank line that ends a head arrives as "\r\n", which trims to empty.
    t.headDone = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  // e.g. maxBody 100, 90 stored, a 20-byte chunk: 110 > 100 aborts the transfer, though 10 more
  // bytes would fit.
  if (t.answer.body.size() + n > t.maxBody) {
    t.tooLarge = true;
    return 0;  // curl stops with a write error
  }
  t.answer.body.append(data, n);
  return n;
}

}  // namespace

Result<HttpAnswer> httpGet(const std::string& url, const HttpGetOptions& options) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return Error::format("Get \"%s\": cannot start libcurl", url);
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.maxBody = options.maxBody;
  char errorText[CURL_ERROR_SIZE] = {};
  std::string noProxy = noProxyWithLoopback();

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
  useTrustedRoots(curl);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.answer.status = int(status);
    return std::move(transfer.answer);
  }

  // Cause in order of preference: the size limit, then curl's detailed error text, then the
  // generic text for the code.
  std::string cause = transfer.tooLarge ? qm::format("body larger than %d bytes", options.maxBody)
                      : errorText[0] != '\0' ? std::string(trimmed(errorText))
                                             : curl_easy_strerror(rc);
  // A failure after the final head began is reported as a body error alongside what arrived, not
  // as a failed request.
  if (transfer.finalAnswerStarted()) {
    transfer.answer.bodyError = Error{cause};
    return std::move(transfer.answer);
  }
  const char* lastUrl = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &lastUrl);
  // Names the URL curl last reached, which after redirects can differ from the one asked for.
  return Error::format("Get \"%s\": %s", lastUrl && *lastUrl ? lastUrl : url.c_str(), cause);
}

}  // namespace qm

/*
 * Performs one blocking POST with curl_easy_perform: header lines are checked for control
 * characters, collected into a curl_slist with an empty Expect header, and the body is sent from
 * the caller's buffer. The answer's body accumulates in a Transfer up to maxBody. Any curl
 * failure, the size limit included, fails the whole call; no partial answer is returned.
 */
#include "core/base/http_post.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "core/base/curl_setup.h"

namespace qm {
namespace {

struct Transfer {
  size_t maxBody = 0;
  std::string body;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  // The limit is checked per chunk: a chunk that would pass maxBody aborts the whole transfer.
  if (t.body.size() + n > t.maxBody) {
    t.tooLarge = true;
    return 0;  // curl stops with a write error
  }
  t.body.append(data, n);
  return n;
}

// Only trailing whitespace is removed; leading spaces stay.
std::string trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A header value may hold no control character but the tab: a CR or LF
// would end the line and start a header of the value's choosing.
bool validHeaderLine(std::string_view line) {
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    // e.g. "X-A: v\r\nX-B: w" fails on the CR; a tab passes, and DEL (0x7f) fails too.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<HttpResponse> httpPost(const std::string& url, const std::vector<std::string>& headers,
                              std::string_view body, const HttpPostOptions& options) {
  // Validation runs before curl is touched; the error names only the part before the first colon,
  // or the whole line if it has none.
  for (const auto& line : headers)
    if (!validHeaderLine(line))
      return Error::format("Post \"%s\": invalid header field value for \"%s\"", url,
                           line.substr(0, line.find(':')));
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return Error::format("Post \"%s\": cannot start libcurl", url);
  CURL* curl = handle.get();

  SList headerList(nullptr, &curl_slist_free_all);
  auto addHeader = [&](const std::string& line) {
    // On failure curl returns null and leaves the list as it was.
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown) {
      (void)headerList.release();  // `grown` is the same list, one line longer
      headerList.reset(grown);
    }
  };
  for (const auto& line : headers) addHeader(line);
  addHeader("Expect:");  // send the body at once, without waiting for "100 Continue"

  Transfer transfer;
  transfer.maxBody = options.maxBody;
  char errorText[CURL_ERROR_SIZE] = {};
  std::string noProxy = noProxyWithLoopback();

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl reads the body from the caller's memory during the perform, which blocks in this call;
  // the explicit size lets the body hold zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  // headerList stays alive until this function returns, so it outlives the perform.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  useTrustedRoots(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    std::string cause = transfer.tooLarge ? qm::format("body larger than %d bytes", options.maxBody)
                        : errorText[0] != '\0' ? trimmed(errorText)
                                               : curl_easy_strerror(rc);
    // Always names the requested URL, not where redirects led.
    return Error::format("Post \"%s\": %s", url, cause);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Any status, 4xx and 5xx included, counts as success here.
  return HttpResponse{int(status), std::move(transfer.body)};
}

}  // namespace qm

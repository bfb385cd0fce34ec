/*
 * Performs one libcurl request without following redirects, so a redirect's Location header is
 * captured rather than fetched. The header callback stores that value and the body is discarded;
 * only the status code, the location and a transport error are returned.
 */
#include "testing/browser.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace qm::testing {
namespace {

// Compares the first nine bytes case-insensitively, so "Location:" and "LOCATION:" both match,
// then trims leading blanks and the trailing CR/LF; a later Location line overwrites an earlier
// one.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  auto& location = *static_cast<std::string*>(user);
  constexpr std::string_view name = "location:";
  if (line.size() > name.size()) {
    bool match = true;
    for (size_t i = 0; i < name.size(); ++i)
      match = match && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (match) {
      std::string_view value = line.substr(name.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
      location = value;
    }
  }
  // Reporting every byte as consumed keeps curl from aborting the transfer.
  return size * count;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

PageVisit visitPage(const std::string& url) {
  PageVisit visit;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  const char* ca = std::getenv("SSL_CERT_FILE");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Without signals, so the timeout works when called from any thread; the whole request is
  // limited to ten seconds.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 10000L);
  // "*" bypasses any proxy from the environment for every host.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  if (ca && *ca) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &visit.location);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &discard);
  CURLcode rc = curl_easy_perform(curl.get());
  // On a transport error the status stays 0 and only error is set.
  if (rc != CURLE_OK) {
    visit.error = curl_easy_strerror(rc);
    return visit;
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  visit.status = int(status);
  return visit;
}

}  // namespace qm::testing

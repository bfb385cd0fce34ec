/*
 * Process-wide curl helpers: a one-time global init guarded by std::call_once, a NO_PROXY list
 * extended with the loopback hosts, and CA root paths taken from the environment and set on an
 * easy handle.
 */
#include "core/base/curl_setup.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace qm {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string noProxyWithLoopback() {
  const char* env = std::getenv("NO_PROXY");
  if (env == nullptr || *env == '\0') env = std::getenv("no_proxy");
  std::string list(trimmed(env ? env : ""));
  if (list == "*") return list;  // curl honours "*" only on its own
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.0/8,::1";
}

void useTrustedRoots(void* easy) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file && *file) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  if (dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
}

}  // namespace qm

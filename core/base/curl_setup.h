// Process-wide libcurl setup shared by everything that talks through curl.
#pragma once

#include <string>

namespace qm {

// curl_global_init, once per process, before the first handle is made.
void initCurlOnce();

// The CURLOPT_NOPROXY list that keeps localhost and loopback addresses off any
// proxy: the environment's NO_PROXY (or no_proxy) plus those hosts. Setting
// the option replaces curl's own reading of no_proxy, hence the merge.
std::string noProxyWithLoopback();

// The trusted roots: the system's, or those named by SSL_CERT_FILE and
// SSL_CERT_DIR when set (as OpenSSL-based clients read them). `easy` is a
// CURL easy handle.
void useTrustedRoots(void* easy);

}  // namespace qm

// The user's browser, as far as the login is concerned: opens a page and
// stops at its redirect, reporting where it leads (a custom-scheme address
// is the desktop's to deliver, not the browser's to fetch). Trusts the
// certificates of $SSL_CERT_FILE when set.
#pragma once

#include <string>

namespace qm::testing {

struct PageVisit {
  int status = 0;
  std::string location;  // the Location header, as sent
  std::string error;     // set when no answer came
};

PageVisit visitPage(const std::string& url);

}  // namespace qm::testing

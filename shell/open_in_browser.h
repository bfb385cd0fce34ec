// Opens an address in the desktop's default browser (through GIO). Any
// thread; a failure is logged under the given area tag, e.g. "[AUTH]".
#pragma once

#include <string>

namespace qm::shell {

void openInBrowser(const std::string& url, const char* area);

}  // namespace qm::shell

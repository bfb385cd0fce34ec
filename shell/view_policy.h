// The web view stays on the embedded page: a link to anywhere else opens in
// the user's browser, pop-ups never open, and the only context menu is the
// one for editing text.
#pragma once

#include <webkit/webkit.h>

namespace qm::shell {

void keepViewOnPage(WebKitWebView* view);

}  // namespace qm::shell

// Driving the window with WebDriver (WebKitWebDriver, Debian's
// webkit2gtk-driver). Only a program started with --automation takes part:
// the driver starts it so itself, with the address of its inspector server
// in WEBKIT_INSPECTOR_SERVER. Any other start closes that door: the
// inspector variables are dropped before WebKit reads them.
#pragma once

#include <webkit/webkit.h>

namespace qm::shell {

// At process start, before any thread runs.
void closeRemoteInspectionUnless(bool automation);

// Lets the driver's sessions in; each one drives the main window's view,
// which must have been made for automation.
void allowAutomation(WebKitWebContext* context, WebKitWebView* (*mainView)(void* data), void* data);

}  // namespace qm::shell

// quillmere: the desktop program. The core (core/) in a GTK 4 window whose
// WebKitGTK view shows the embedded page, with a tray icon, one instance per
// desktop session and the orrelin-quillmere:// URL scheme.
//
//   quillmere [--automation] [orrelin-quillmere://...]
//
// Environment: QUILLMERE_GATEWAY, QUILLMERE_API_URL and QUILLMERE_LOGIN_URL
// replace the built-in endpoints (env_endpoints.h); --automation lets
// WebDriver drive the window (automation.h).
#include <cstdio>

#include "core/app/core.h"
#include "shell/automation.h"
#include "shell/desktop_app.h"
#include "shell/desktop_host.h"
#include "shell/env_endpoints.h"
#include "shell/identity.h"
#include "shell/program_args.h"
#include "shell/sandbox_env.h"

int main(int argc, char** argv) {
  using namespace qm::shell;
  // The environment first, while this is the only thread.
  disableWebKitSandboxUnlessSet();
  bool automation = false;
  for (int i = 1; i < argc; ++i) automation = automation || std::string(argv[i]) == kAutomationFlag;
  closeRemoteInspectionUnless(automation);
  g_set_prgname(kProgramName);

  // The process-wide objects: events, the gateway client, the proxy manager,
  // the backend settings, the App and its bound methods.
  DesktopHost host;
  qm::app::Core core(host, endpointsFromEnvironment());
  int status;
  {
    // Another instance of this session takes our arguments and we end here.
    DesktopApp app(core, host, automation);
    status = app.run(argc, argv);
  }
  if (status != 0) std::fprintf(stderr, "Error: the application ended with status %d\n", status);
  return 0;
}

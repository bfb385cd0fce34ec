/*
 * Gives each test its own root with data and cache folders, and points the XDG variables at them.
 * It aims all three endpoints at a closed local port and starts the program binary named at build
 * time, writing every log under the root. A fake default browser can be installed to capture the
 * addresses the program opens.
 */
#include "shell/tests/shell_fixture.h"

#include <fstream>

namespace qm::shell::testing {

std::filesystem::path artifactDir() { return QM_SHELL_ARTIFACT_DIR; }

ShellTest::ShellTest() {
  // The folders exist before the program is started, so it finds its XDG locations in place.
  for (const char* sub : {"data", "cache"}) std::filesystem::create_directories(root() / sub);
  env.set("XDG_DATA_HOME", (root() / "data").c_str());
  env.set("XDG_CACHE_HOME", (root() / "cache").c_str());
  // Nothing reaches the internet: port 1 on this machine refuses.
  env.set("QUILLMERE_GATEWAY", "127.0.0.1:1");
  env.set("QUILLMERE_API_URL", "https://127.0.0.1:1");
  env.set("QUILLMERE_LOGIN_URL", "https://127.0.0.1:1/login");
}

std::unique_ptr<LoggedProcess> ShellTest::start(std::vector<std::string> args,
                                                const std::string& log) {
  args.insert(args.begin(), QM_SHELL_BINARY);
  return std::make_unique<LoggedProcess>(std::move(args), root() / log);
}

std::unique_ptr<WebDriver> ShellTest::startDriven(const std::string& log) {
  return std::make_unique<WebDriver>(QM_SHELL_BINARY, root() / log);
}

int ShellTest::secondStart(std::vector<std::string> args) {
  args.insert(args.begin(), QM_SHELL_BINARY);
  // Each second start gets its own numbered log, second-1.log, second-2.log and so on, so earlier
  // logs are kept; wait() gives -1 if it runs past its default limit.
  LoggedProcess second(std::move(args), root() / ("second-" + std::to_string(++seconds_) + ".log"));
  return second.wait();
}

std::filesystem::path ShellTest::installFakeBrowser() {
  auto out = root() / "browser.txt";
  auto script = root() / "fake-browser.sh";
  // The script appends its first argument as one line to browser.txt; owner_all makes it
  // executable.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto apps = root() / "data" / "applications";
  std::filesystem::create_directories(apps);
  // The entry goes in the applications folder under the test's XDG_DATA_HOME, where the desktop's
  // handler lookup can find it.
  std::ofstream(apps / "qm-fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  // This makes the fake entry the default for both http and https, so an opened login page lands
  // in browser.txt.
  std::ofstream(root() / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=qm-fake-browser.desktop\n"
      << "x-scheme-handler/http=qm-fake-browser.desktop\n";
  return out;
}

}  // namespace qm::shell::testing

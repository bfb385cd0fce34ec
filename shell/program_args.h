// The command line of the program's own start (the first instance):
//   quillmere [--automation] [URL...]
// --automation lets a WebDriver (WebKitWebDriver, which adds the flag
// itself) drive the window; nothing else does. Arguments of our URL scheme
// are what the program was launched with (a link opened from the browser);
// anything else is ignored.
#pragma once

#include <string>
#include <vector>

namespace qm::shell {

inline constexpr char kAutomationFlag[] = "--automation";

struct ProgramArgs {
  bool automation = false;
  std::vector<std::string> urls;  // of our scheme, in order
};

// `args` without the program name.
ProgramArgs parseProgramArgs(const std::vector<std::string>& args);

// Whether the text starts with our scheme (in any letter case) and a colon.
bool hasOurScheme(const std::string& text);

}  // namespace qm::shell

/*
 * Sorts a first start's arguments into the automation flag and URLs of our scheme. The scheme
 * check ignores letter case.
 */
#include "shell/program_args.h"

#include <cctype>
#include <string_view>

#include "core/app/launch_url.h"

namespace qm::shell {

bool hasOurScheme(const std::string& text) {
  std::string_view scheme = app::kURLScheme;
  // The size check keeps the colon's index in range. Each letter of the text is lowercased before
  // it is compared with the scheme.
  if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
  return true;
}

ProgramArgs parseProgramArgs(const std::vector<std::string>& args) {
  ProgramArgs parsed;
  for (const auto& arg : args) {
    if (arg == kAutomationFlag)
      parsed.automation = true;
    else if (hasOurScheme(arg))
      parsed.urls.push_back(arg);
  }
  return parsed;
}

}  // namespace qm::shell

/*
 * Applies argv to an option table. Each argument is split at its first '=' into a name and a
 * value, and the matching handler gets the value, or an empty string when there is no '='. Parsing
 * stops at the first unknown name or at a handler that throws.
 */
#include "bench/option_table.h"

#include <cstdio>
#include <sstream>

namespace qm::bench {

bool applyOptions(int argc, char** argv, const OptionTable& table) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    auto it = table.find(arg.substr(0, eq));
    if (it == table.end()) {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return false;
    }
    try {
      it->second(eq == std::string::npos ? "" : arg.substr(eq + 1));
    } catch (const std::exception&) {
      std::fprintf(stderr, "bad value in %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// Splits on commas. std::stoi throws on an empty or non-numeric item, so "1,,2" fails inside the
// caller's handler. Empty text gives an empty list.
std::vector<int> intList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace qm::bench

// Command-line options of the benchmarks: "--name=value" (or "--flag"),
// each applied by its entry in a table.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qm::bench {

using OptionTable = std::map<std::string, std::function<void(const std::string& value)>>;

// Applies every argument; false (after a message on stderr) for an unknown
// option or a value its entry rejects by throwing.
bool applyOptions(int argc, char** argv, const OptionTable& table);

// "1,32,200" as numbers.
std::vector<int> intList(const std::string& text);

}  // namespace qm::bench

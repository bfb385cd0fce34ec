// A benchmark run in a fresh folder under /tmp for its logs and files:
// removed afterwards unless asked to keep it (then its path is printed).
#pragma once

#include <functional>
#include <string>

namespace qm::bench {

// Runs `bench` with the folder's path and returns its exit code; 1 when the
// folder cannot be made or `bench` throws (the error is printed, prefixed by
// `name`).
int inScratchDir(const std::string& name, bool keep,
                 const std::function<int(const std::string& dir)>& bench);

}  // namespace qm::bench

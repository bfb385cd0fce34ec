/*
 * Creates a uniquely named folder under /tmp, runs the benchmark with its path, and turns a thrown
 * std::exception into exit code 1. The folder is then removed unless it was asked to be kept.
 */
#include "bench/scratch_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>

namespace qm::bench {

int inScratchDir(const std::string& name, bool keep,
                 const std::function<int(const std::string& dir)>& bench) {
  std::string tmpl = "/tmp/qm-" + name + "-bench-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX inside `tmpl`'s own buffer, so afterwards `tmpl` names
  // the folder that was created.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  int exitCode;
  try {
    exitCode = bench(dir);
  } catch (const std::exception& e) {
    std::printf("%s benchmark: %s\n", name.c_str(), e.what());
    exitCode = 1;
  }
  if (keep)
    std::printf("Logs kept in %s\n", dir.c_str());
  else
    std::filesystem::remove_all(dir);
  return exitCode;
}

}  // namespace qm::bench

/*
 * Works out the per-user config folder from environment variables and creates any missing levels
 * with owner-only permissions before returning the path of a file inside it.
 */
#include "core/base/config_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qm {
namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string configDir() {
  std::string base = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, like an unset one.
  if (base.empty() || base.front() != '/') {
    std::string home = env("HOME");
    base = home.empty() ? "" : home + "/.config";
  }
  if (base.empty()) {
    base = env("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  return base + "/quillmere";
}

std::string configFilePath(const std::string& name) {
  namespace fs = std::filesystem;
  std::string dir = configDir();
  std::error_code ec;
  // Create each missing level with 0700, as `mkdir -p -m 0700` would.
  fs::path partial;
  for (const auto& part : fs::path(dir)) {
    partial /= part;
    // Existing levels keep their permissions; errors go into ec and are ignored.
    if (fs::exists(partial, ec)) continue;
    if (fs::create_directory(partial, ec))
      fs::permissions(partial, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return dir + "/" + name;
}

}  // namespace qm

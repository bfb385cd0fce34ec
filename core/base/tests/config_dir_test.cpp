/*
 * Checks how configDir picks its folder from XDG_CONFIG_HOME, HOME and TMPDIR. Also checks that
 * configFilePath creates the folder owner-only and that writePrivateFile leaves files at mode
 * 0600. ScopedEnv sets the variables for each case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/config_dir.h"
#include "core/base/files.h"
#include "testing/env.h"

namespace qm {
namespace {

using Env = testing::ScopedEnv;

TEST(ConfigDir, FollowsTheEnvironment) {
  // The cases cover these rules: a relative XDG_CONFIG_HOME is ignored, an empty value counts as
  // unset, TMPDIR is used when there is no HOME, and /tmp is the last resort.
  struct Case {
    const char *xdg, *home, *tmpdir, *dir;
  } cases[] = {
      {"/x/cfg", "/home/u", "/t", "/x/cfg/quillmere"},
      {"relative/cfg", "/home/u", "/t", "/home/u/.config/quillmere"},
      {nullptr, "/home/u", "/t", "/home/u/.config/quillmere"},
      {"", nullptr, "/t", "/t/quillmere"},
      {nullptr, nullptr, nullptr, "/tmp/quillmere"},
      {nullptr, "", "", "/tmp/quillmere"},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(configDir(), c.dir);
  }
}

TEST(ConfigDir, CreatesTheFolderOwnerOnlyAndFilesAre0600) {
  // The folder is named per process and removed first, so leftovers from an earlier run cannot
  // affect the mode check.
  auto root = std::filesystem::temp_directory_path() / ("qm-cfg-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  Env env;
  env.set("XDG_CONFIG_HOME", (root / "deep" / "er").c_str());
  std::string path = configFilePath("auth.json");
  EXPECT_EQ(path, (root / "deep/er/quillmere/auth.json").string());
  struct stat st {};
  ASSERT_EQ(stat((root / "deep/er/quillmere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // writePrivateFile returns an empty status on success. The second write checks that an existing
  // file is replaced, and the directory count that no other files are left behind.
  ASSERT_FALSE(writePrivateFile(path, "one\n"));
  ASSERT_FALSE(writePrivateFile(path, "two\n"));
  EXPECT_EQ(readFile(path), "two\n");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root / "deep/er/quillmere"),
                          std::filesystem::directory_iterator{}),
            1);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qm

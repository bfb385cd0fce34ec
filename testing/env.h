// Environment variables and a private configuration folder for one test.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qm::testing {

// Sets variables for one scope and puts the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh XDG_CONFIG_HOME, removed at the end of the scope.
class TempConfigDir {
 public:
  TempConfigDir() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("qm-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    env_.set("XDG_CONFIG_HOME", root_.c_str());
  }
  ~TempConfigDir() { std::filesystem::remove_all(root_); }
  std::filesystem::path root() const { return root_; }
  // The program's folder inside it.
  std::filesystem::path dir() const { return root_ / "quillmere"; }

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
};

}  // namespace qm::testing

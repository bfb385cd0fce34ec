// The backend settings in memory (`modelConfigs`) and their file in the
// configuration folder. Readers share the lock, writers take it alone; saves
// are serialised, so the file always holds a complete, current snapshot.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/config/backend_config.h"

namespace qm::config {

inline constexpr char kBackendsFileName[] = "model_backends.json";

class BackendStore {
 public:
  // Replaces the settings with the file's; a missing, unreadable or invalid
  // file leaves them as they are.
  void load();
  // Writes the settings to the file; failures are ignored.
  void save();

  // A copy of the model's settings, if it has any.
  std::optional<ModelBackendConfig> get(const std::string& modelName) const;
  // Sets one backend of one model, leaving its other kinds alone.
  void set(const std::string& modelName, const BackendType& kind, BackendConfig backend);
  // Empties the settings and deletes the file.
  void clear();
  ModelConfigs snapshot() const;

  static std::string path();

 private:
  mutable std::shared_mutex modelConfigsMu;
  ModelConfigs modelConfigs;
  std::mutex saveMu;  // one save at a time, snapshot and write together
};

}  // namespace qm::config

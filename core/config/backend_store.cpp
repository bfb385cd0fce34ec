/*
 * Keeps the backend settings in memory behind a shared mutex and mirrors them to a file. load
 * decodes outside the lock and only swaps the result in. save encodes under a shared lock and
 * writes the text while holding saveMu.
 */
#include "core/config/backend_store.h"

#include <cstdio>

#include "core/base/config_dir.h"
#include "core/base/files.h"

namespace qm::config {

std::string BackendStore::path() { return configFilePath(kBackendsFileName); }

void BackendStore::load() {
  auto text = readFile(path());
  if (!text) return;
  auto decoded = decodeFile(*text);
  if (!decoded) return;
  std::unique_lock lock(modelConfigsMu);
  modelConfigs = std::move(*decoded);
}

void BackendStore::save() {
  std::lock_guard serial(saveMu);
  std::string text;
  {
    std::shared_lock lock(modelConfigsMu);
    text = encodeFile(modelConfigs);
  }
  writePrivateFile(path(), text);
}

std::optional<ModelBackendConfig> BackendStore::get(const std::string& modelName) const {
  std::shared_lock lock(modelConfigsMu);
  auto it = modelConfigs.find(modelName);
  if (it == modelConfigs.end()) return std::nullopt;
  return it->second;
}

void BackendStore::set(const std::string& modelName, const BackendType& kind, BackendConfig backend) {
  std::unique_lock lock(modelConfigsMu);
  // operator[] creates the model's entry if it has none yet.
  modelConfigs[modelName].Backends[kind] = std::move(backend);
}

void BackendStore::clear() {
  {
    std::unique_lock lock(modelConfigsMu);
    modelConfigs.clear();
  }
  // Taking saveMu lets a save that is already writing finish before the file is removed. A save
  // that starts later writes the now empty map.
  std::lock_guard serial(saveMu);
  std::remove(path().c_str());
}

ModelConfigs BackendStore::snapshot() const {
  std::shared_lock lock(modelConfigsMu);
  return modelConfigs;
}

}  // namespace qm::config

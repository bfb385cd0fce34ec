// Where the proxy manager announces which models are ready to be served: the
// gateway client in the program, a recorder in tests.
#pragma once

#include <string>

namespace qm::proxies {

class ModelRegistry {
 public:
  virtual ~ModelRegistry() = default;
  virtual void RegisterModel(const std::string& modelName, const std::string& localURL) = 0;
  virtual void UnregisterModel(const std::string& modelName) = 0;
};

}  // namespace qm::proxies

// The page's way into the core: every bound method of the App by its number
// (as the embedded page calls it) and by its name, with JSON arguments in an
// array and a JSON result. The desktop shell and the headless host both
// dispatch through this table.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/app/app.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace qm::app {

enum class ArgType { String, Bool, Int, Uint16 };

// Arguments already checked against the method's parameters.
struct Args {
  const json::Value& a;
  std::string s(size_t i) const { return a[i].get<std::string>(); }
  bool b(size_t i) const { return a[i].get<bool>(); }
  int64_t n(size_t i) const { return a[i].get<int64_t>(); }
  uint16_t u16(size_t i) const { return uint16_t(a[i].get<int64_t>()); }
};

struct BoundMethod {
  std::string_view name;
  uint32_t id;  // 0: bound, but the page never calls it by number
  std::vector<std::pair<ArgType, std::string_view>> params;  // type and name
  json::Value (*run)(App&, const Args&);
};

class Bindings {
 public:
  explicit Bindings(App& app) : app_(app) {}

  // `method` is the number or the name. A call with an unknown method, or
  // with arguments of the wrong number or type, fails with a clear text and
  // changes nothing.
  Result<json::Value> call(const json::Value& method, const json::Value& args);
  Result<json::Value> call(uint32_t id, const json::Value& args);
  Result<json::Value> call(std::string_view name, const json::Value& args);

  static const std::vector<BoundMethod>& methods();

 private:
  Result<json::Value> invoke(const BoundMethod& m, const json::Value& args);
  App& app_;
};

}  // namespace qm::app

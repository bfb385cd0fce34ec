/*
 * Holds the table of bound methods and dispatches calls to it. A call by number or by name finds
 * the entry, invoke checks the JSON arguments against the entry's parameter list, and only then
 * does the entry's function read them through Args and run the App operation. A call that is
 * rejected never reaches App code. Operations that return nothing hand back the shared null value.
 */
#include "core/app/bindings.h"

namespace qm::app {

using enum ArgType;

namespace {
// The result of every bound method whose App operation returns nothing; the comma expressions in
// the table return it.
const json::Value none = nullptr;
}  // namespace

// Built once, on first use, as a function-local static and kept until exit. Entries with id 0 can
// be reached only by name, since the id lookup skips them.
const std::vector<BoundMethod>& Bindings::methods() {
  static const std::vector<BoundMethod> table = {
      {"CheckAuth", 0, {}, [](App& app, const Args&) { return app.CheckAuth(); }},
      {"CheckModelBackend", 1328888836, {{String, "modelName"}, {String, "backend"}, {String, "url"}},
       [](App& app, const Args& x) { return app.CheckModelBackend(x.s(0), x.s(1), x.s(2)); }},
      {"GetAuthStatus", 14599403, {}, [](App& app, const Args&) { return app.GetAuthStatus(); }},
      {"GetGatewayStatus", 3035727601, {},
       [](App& app, const Args&) { return app.GetGatewayStatus(); }},
      {"GetLoginURL", 0, {}, [](App& app, const Args&) { return json::Value(app.GetLoginURL()); }},
      {"GetModelBackendConfig", 3498947090, {{String, "modelName"}},
       [](App& app, const Args& x) { return app.GetModelBackendConfig(x.s(0)); }},
      {"GetModels", 3107005965, {}, [](App& app, const Args&) { return app.GetModels(); }},
      {"GetPlatform", 3709063056, {},
       [](App& app, const Args&) { return json::Value(app.GetPlatform()); }},
      {"GetPreventSleep", 855713866, {},
       [](App& app, const Args&) { return json::Value(app.GetPreventSleep()); }},
      {"GetProxyStatus", 1800065723, {}, [](App& app, const Args&) { return app.GetProxyStatus(); }},
      {"GetProxyTraffic", 2407116426, {},
       [](App& app, const Args&) { return app.GetProxyTraffic(); }},
      {"GetRelayStatus", 0, {}, [](App& app, const Args&) { return toJson(app.GetRelayStatus()); }},
      {"GetUserInfo", 0, {}, [](App& app, const Args&) { return app.GetUserInfo(); }},
      {"IsModelProxyRunning", 0, {{String, "modelName"}},
       [](App& app, const Args& x) { return json::Value(app.IsModelProxyRunning(x.s(0))); }},
      {"Logout", 1110373539, {}, [](App& app, const Args&) { return app.Logout(), none; }},
      {"SetGatewayConfig", 0, {{String, "addr"}, {String, "apiKey"}},
       [](App& app, const Args& x) { return app.SetGatewayConfig(x.s(0), x.s(1)), none; }},
      {"SetModelBackend", 1629667504,
       {{String, "modelName"}, {String, "backend"}, {String, "url"}, {Bool, "enabled"},
        {Uint16, "providerType"}, {String, "apiKey"}},
       [](App& app, const Args& x) {
         // Each index matches the entry's position in the params list above, so reordering one
         // without the other shifts the arguments; Args relies on invoke having checked the types
         // already.
         return app.SetModelBackend(x.s(0), x.s(1), x.s(2), x.b(3), x.u16(4), x.s(5));
       }},
      {"SetPreventSleep", 2791642038, {{Bool, "enabled"}},
       [](App& app, const Args& x) { return app.SetPreventSleep(x.b(0)), none; }},
      {"SetRelayPort", 0, {{Int, "port"}},
       [](App& app, const Args& x) { return toJson(app.SetRelayPort(x.n(0))); }},
      {"StartLogin", 1421317340, {{String, "loginURL"}},
       [](App& app, const Args& x) { return app.StartLogin(x.s(0)); }},
      {"StartModelProxy", 0,
       {{String, "modelName"}, {String, "backend"}, {String, "url"}, {Uint16, "providerType"},
        {String, "apiKey"}},
       [](App& app, const Args& x) {
         return app.StartModelProxy(x.s(0), x.s(1), x.s(2), x.u16(3), x.s(4));
       }},
      {"StopModelProxy", 0, {{String, "modelName"}},
       [](App& app, const Args& x) { return app.StopModelProxy(x.s(0)), none; }},
      {"TestAuthCallback", 0, {{String, "callbackURL"}},
       [](App& app, const Args& x) { return app.TestAuthCallback(x.s(0)), none; }},
      {"ToggleRelay", 0, {}, [](App& app, const Args&) { return toJson(app.ToggleRelay()); }},
  };
  return table;
}

namespace {

// Used only for error text; the trailing return covers a value outside the enum's four cases.
const char* describe(ArgType t) {
  switch (t) {
    case String: return "a string";
    case Bool: return "a boolean";
    case Int: return "an integer";
    case Uint16: return "an integer from 0 to 65535";
  }
  return "";
}

bool matches(ArgType t, const json::Value& v) {
  switch (t) {
    case String: return v.is_string();
    case Bool: return v.is_boolean();
    // Accepts any JSON integer that fits int64_t. An unsigned value above INT64_MAX, such as
    // 9223372036854775808, is refused so that Args::n is never handed it.
    case Int:
      return v.is_number_integer() &&
             (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX));
    case Uint16:
      // Floats are refused even when whole, such as 5.0. Negative values and anything above 65535
      // fail too, so the cast in Args::u16 never truncates.
      if (!v.is_number_integer()) return false;
      if (v.is_number_unsigned()) return v.get<uint64_t>() <= 65535;
      return v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535;
  }
  return false;
}

}  // namespace

Result<json::Value> Bindings::invoke(const BoundMethod& m, const json::Value& args) {
  static const json::Value noArgs = json::Value::array();
  // A null args value counts as an empty array, so a method without parameters can be called with
  // no arguments at all.
  const json::Value& a = args.is_null() ? noArgs : args;
  if (!a.is_array()) return Error::format("%s: arguments must be a JSON array", m.name);
  // The count must match exactly; there are no optional parameters.
  if (a.size() != m.params.size())
    return Error::format("%s: expected %d arguments, got %d", m.name, m.params.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& [type, param] = m.params[i];
    // Positions in the message count from 1, so a bad third value is reported as argument 3.
    if (!matches(type, a[i]))
      return Error::format("%s: argument %d (%s) must be %s", m.name, i + 1, param, describe(type));
  }
  return m.run(app_, Args{a});
}

// Id 0 marks entries the page never calls by number, so asking for id 0 finds nothing even though
// such entries exist.
Result<json::Value> Bindings::call(uint32_t id, const json::Value& args) {
  for (const auto& m : methods())
    if (m.id != 0 && m.id == id) return invoke(m, args);
  return Error::format("no bound method with id %d", id);
}

Result<json::Value> Bindings::call(std::string_view name, const json::Value& args) {
  for (const auto& m : methods())
    if (m.name == name) return invoke(m, args);
  return Error::format("no bound method named %s", name);
}

Result<json::Value> Bindings::call(const json::Value& method, const json::Value& args) {
  // A string selects by name, and a non-negative integer that fits in 32 bits selects by id.
  // Anything else is refused, including negative numbers, floats and larger integers.
  if (method.is_string()) return call(std::string_view(method.get_ref<const std::string&>()), args);
  if (method.is_number_unsigned() && method.get<uint64_t>() <= UINT32_MAX)
    return call(uint32_t(method.get<uint64_t>()), args);
  return Error{"the method must be given by its number or its name"};
}

}  // namespace qm::app

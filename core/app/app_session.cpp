// The App's account-session operations. Signing in through the browser, the
// stored login and the session check arrive with the account subsystem; until
// then the session stays empty and these answer as a signed-out client does.
#include <cstdio>

#include "core/app/app.h"
#include "core/base/config_dir.h"

namespace qm::app {

void App::loadAuth() {}

bool App::checkSession(const std::string&) { return false; }

std::string App::tryRefreshToken() { return ""; }

json::Value App::GetAuthStatus() {
  std::lock_guard lock(mu);
  json::Value status = {{"loggedIn", !accessToken.empty()},
                        {"accessToken", accessToken},
                        {"refreshToken", refreshToken}};
  if (user) status["user"] = toJson(*user);
  return status;
}

json::Value App::GetUserInfo() {
  std::lock_guard lock(mu);
  if (!user) return nullptr;
  return toJson(*user);
}

void App::Logout() {
  {
    std::lock_guard lock(mu);
    accessToken.clear();
    refreshToken.clear();
    user.reset();
  }
  resetModelProxies();
  std::remove(configFilePath("auth.json").c_str());
  events_.emit(kEventAuthLogout, json::Value::object());
}

json::Value App::CheckAuth() {
  std::string token;
  {
    std::lock_guard lock(mu);
    token = accessToken;
  }
  if (token.empty()) return {{"reason", "not logged in"}, {"valid", false}};
  return {{"valid", true}};
}

json::Value App::StartLogin(const std::string&) { return {{"loggedIn", false}, {"loginUrl", ""}}; }

std::string App::GetLoginURL() { return endpoints_.loginPage; }

void App::TestAuthCallback(const std::string& callbackURL) { handleAuthCallback(callbackURL); }

void App::handleAuthCallback(const std::string&) {}

json::Value App::GetModels() { return nullptr; }

}  // namespace qm::app

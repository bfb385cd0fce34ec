// The stored login: loading it at startup, saving and deleting "auth.json",
// the page's questions about the login, and signing out.
#include <cstdio>

#include "core/app/app.h"
#include "core/auth/stored_login.h"
#include "core/base/config_dir.h"
#include "core/base/files.h"
#include "core/base/log.h"

namespace qm::app {
namespace {

// Worked out anew each time; creates the folder on the way.
std::string authFilePath() { return configFilePath(auth::kAuthFileName); }

}  // namespace

void App::loadAuth() {
  auto text = readFile(authFilePath());
  if (!text) return;
  auto login = auth::decodeStoredLogin(*text);
  if (!login) return;  // left in place; the next login overwrites it
  {
    std::lock_guard lock(mu);
    accessToken = login->AccessToken;
    refreshToken = login->RefreshToken;
    user = login->User;
  }
  if (login->User) {
    events_.emit(kEventAuthLogin, {{"accessToken", login->AccessToken},
                                   {"refreshToken", login->RefreshToken},
                                   {"user", auth::toEventJson(*login->User)}});
  }
}

void App::saveAuth() {
  auth::StoredLogin snapshot;
  {
    std::lock_guard lock(mu);
    snapshot = {accessToken, refreshToken, user};
  }
  if (auto err = writePrivateFile(authFilePath(), auth::encodeStoredLogin(snapshot)))
    QLOG("[AUTH] saveAuth failed: %v", *err);
}

void App::clearAuth() { std::remove(authFilePath().c_str()); }

json::Value App::GetAuthStatus() {
  std::lock_guard lock(mu);
  json::Value status = {{"accessToken", accessToken},
                        {"loggedIn", !accessToken.empty()},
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
  clearAuth();
  events_.emit(kEventAuthLogout, json::Value::object());
}

}  // namespace qm::app

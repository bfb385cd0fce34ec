// Signing in through the browser: the login page with a fresh state value,
// and the callback that brings the tokens and the profile back.
#include "core/app/app.h"
#include "core/auth/callback.h"
#include "core/auth/login_state.h"
#include "core/base/log.h"

namespace qm::app {

json::Value App::StartLogin(const std::string& loginPage) {
  const std::string& page = loginPage.empty() ? endpoints_.loginPage : loginPage;
  auto state = auth::generateState();
  if (!state) {
    QLOG("[AUTH] cannot start a login: %v", state.error());
    return {{"loggedIn", false}, {"loginUrl", ""}};
  }
  {
    std::lock_guard lock(mu);
    pendingLoginState = *state;  // only the latest attempt's callback counts
  }
  std::string url = auth::loginURL(page, *state);
  host_.openBrowser(url);
  return {{"loggedIn", false}, {"loginUrl", url}};
}

std::string App::GetLoginURL() { return endpoints_.loginPage; }

void App::TestAuthCallback(const std::string& callbackURL) { handleAuthCallback(callbackURL); }

void App::handleAuthCallback(const std::string& callbackURL) {
  auto query = auth::parseCallback(callbackURL);
  if (!query) {
    QLOG("[AUTH] invalid callback URL: %v", query.error());
    return;
  }
  if (query->accessToken.empty()) {
    QLOG("[AUTH] missing access_token in callback");
    return;
  }
  {
    // Compared and used up under one hold, so two callbacks of one attempt
    // cannot both pass.
    std::unique_lock lock(mu);
    if (pendingLoginState.empty() || query->state != pendingLoginState) {
      lock.unlock();
      QLOG("[AUTH] callback state does not match the pending login, ignored");
      return;
    }
    pendingLoginState.clear();
  }

  clearModelConfigs();  // the previous user's backends and proxies go
  clearAuth();
  UserInfo profile{query->username, query->address, query->logo, query->walletAddress};
  {
    std::lock_guard lock(mu);
    accessToken = query->accessToken;
    refreshToken = query->refreshToken;
    user = profile;
  }
  saveAuth();
  events_.emit(kEventAuthLogin, {{"accessToken", query->accessToken},
                                 {"refreshToken", query->refreshToken},
                                 {"user", auth::toEventJson(profile)}});
  host_.showWindow();
  QLOG("[AUTH] login success, token saved");
}

}  // namespace qm::app

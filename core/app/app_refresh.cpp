// Keeping the session alive: the session check, the token refresh and the
// page's CheckAuth.
#include "core/app/app.h"
#include "core/auth/graphql.h"
#include "core/auth/refresh.h"
#include "core/auth/session_check.h"
#include "core/base/slog.h"

namespace qm::app {

void App::setServiceTimeLimits(const auth::ServiceTimeLimits& limits) {
  std::lock_guard lock(mu);
  serviceTimeLimits = limits;
}

// Returns a copy taken under mu, so the network calls that use it run without the lock.
auth::ServiceTimeLimits App::timeLimits() {
  std::lock_guard lock(mu);
  return serviceTimeLimits;
}

std::string App::graphqlEndpoint() const { return auth::graphqlEndpoint(endpoints_.apiBaseURL); }

bool App::checkSession(const std::string& token) {
  return auth::checkSession(graphqlEndpoint(), token, timeLimits().check);
}

std::string App::tryRefreshToken() {
  std::string stored;
  {
    std::lock_guard lock(mu);
    // Copied under the lock; the refresh request below runs unlocked, since mu is never held
    // across I/O.
    stored = refreshToken;
  }
  if (stored.empty()) {
    slog::error("[AUTH] tryRefreshToken: no refreshToken");
    return "";
  }
  auto answer = auth::requestRefresh(graphqlEndpoint(), stored, timeLimits().refresh);
  if (!answer) return "";

  std::string refreshNow;
  json::Value profile;
  {
    std::lock_guard lock(mu);
    accessToken = answer->token;
    // An answer without a new refresh token keeps the old one.
    if (!answer->refreshToken.empty()) refreshToken = answer->refreshToken;
    if (answer->userName) {
      // A user name in the answer updates the profile, or creates one whose other fields are
      // empty.
      if (user)
        user->Username = *answer->userName;
      else
        user = UserInfo{*answer->userName, "", "", ""};
    }
    // The event's values are taken while the lock is still held, so the event reports the state
    // just written.
    refreshNow = refreshToken;
    profile = user ? toJson(*user) : json::Value(nullptr);
  }
  // Called after the lock is released, since saveAuth takes mu itself.
  saveAuth();
  events_.emit(
      kEventAuthLogin,
      {{"accessToken", answer->token}, {"refreshToken", refreshNow}, {"user", std::move(profile)}});
  slog::info("[AUTH] token refreshed successfully");
  return answer->token;
}

json::Value App::CheckAuth() {
  std::string token;
  {
    std::lock_guard lock(mu);
    token = accessToken;
  }
  if (token.empty()) return {{"reason", "not logged in"}, {"valid", false}};
  // Valid when the session check passes or a refresh yields a new token; otherwise the session is
  // ended.
  if (checkSession(token) || !tryRefreshToken().empty()) return {{"valid", true}};
  Logout();
  proxyManager_.StopAll();
  gateway_.Disconnect();
  return {{"reason", "session expired"}, {"valid", false}};
}

}  // namespace qm::app

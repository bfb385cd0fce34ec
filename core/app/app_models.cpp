// The model catalogue for the page.
#include "core/app/app.h"
#include "core/base/slog.h"
#include "core/catalogue/fetch.h"

namespace qm::app {

json::Value App::GetModels() {
  std::string token;
  {
    std::lock_guard lock(mu);
    token = accessToken;
  }
  if (token.empty()) return nullptr;
  if (!checkSession(token)) {
    token = tryRefreshToken();
    if (token.empty()) {
      slog::error("GetModels: session expired and refresh failed");
      return nullptr;  // the session stays; signing out is not ours to decide
    }
  }
  auto models = catalogue::fetchModels(graphqlEndpoint(), token, timeLimits().catalogue);
  if (!models) return nullptr;
  return catalogue::toJson(*models);
}

}  // namespace qm::app

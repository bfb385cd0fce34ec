#include "core/auth/session_check.h"

#include "core/auth/graphql.h"
#include "core/auth/json_body.h"
#include "core/base/http_post.h"
#include "core/base/slog.h"

namespace qm::auth {

Result<bool> decodeSessionCheck(std::string_view body) {
  auto root = parseWhole(body);
  if (!root) return root.error();
  if (auto e = expectObject(*root, "answer")) return *e;
  auto data = objectMember(*root, "data");
  if (!data) return data.error();
  if (!*data) return false;
  auto check = objectMember(**data, "checkSession");
  if (!check) return check.error();
  if (!*check) return false;
  bool success = false;
  std::string unused;
  if (auto e = json::readBool(**check, "success", success)) return *e;
  if (auto e = json::readString(**check, "error", unused)) return *e;
  return success;
}

bool checkSession(const std::string& endpoint, const std::string& accessToken,
                  std::chrono::milliseconds timeLimit) {
  auto response = httpPost(endpoint, {"Content-Type: application/json"},
                           requestBody(sessionCheckDocument(accessToken)), {.timeout = timeLimit});
  if (!response) {
    slog::error("[AUTH] checkSession error: " + response.error().message);
    return false;
  }
  if (response->status != 200) {
    slog::error("[AUTH] resp.StatusCode: " + std::to_string(response->status));
    return false;
  }
  auto success = decodeSessionCheck(response->body);
  return success && *success;
}

}  // namespace qm::auth

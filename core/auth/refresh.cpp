#include "core/auth/refresh.h"

#include "core/auth/graphql.h"
#include "core/auth/json_body.h"
#include "core/base/http_post.h"
#include "core/base/slog.h"
#include "core/base/text.h"

namespace qm::auth {

Result<RefreshAnswer> decodeRefreshAnswer(std::string_view body) {
  auto root = parseWhole(body);
  if (!root) return root.error();
  if (auto e = expectObject(*root, "answer")) return *e;
  RefreshAnswer answer;
  auto data = objectMember(*root, "data");
  if (!data) return data.error();
  if (!*data) return answer;
  auto refresh = objectMember(**data, "refreshToken");
  if (!refresh) return refresh.error();
  if (!*refresh) return answer;
  const json::Value& r = **refresh;
  if (auto e = json::readBool(r, "success", answer.success)) return *e;
  for (auto [key, field] :
       {std::pair{"token", &answer.token}, std::pair{"refreshToken", &answer.refreshToken},
        std::pair{"address", &answer.address}, std::pair{"error", &answer.error}})
    if (auto e = json::readString(r, key, *field)) return *e;
  auto userInfo = objectMember(r, "userInfo");
  if (!userInfo) return userInfo.error();
  if (*userInfo) {
    std::string name;
    if (auto e = json::readString(**userInfo, "name", name)) return *e;
    answer.userName = std::move(name);
  }
  return answer;
}

std::optional<RefreshAnswer> requestRefresh(const std::string& endpoint,
                                            const std::string& refreshToken,
                                            std::chrono::milliseconds timeLimit) {
  slog::info(qm::format("[AUTH] tryRefreshToken: tokenLen=%d", refreshToken.size()));
  slog::info("[AUTH] refreshToken request: " + endpoint);
  auto response = httpPost(endpoint, {"Content-Type: application/json"},
                           requestBody(refreshDocument(refreshToken)), {.timeout = timeLimit});
  if (!response) {
    slog::error("[AUTH] refreshToken error: " + response.error().message);
    return std::nullopt;
  }
  slog::info(qm::format("[AUTH] refreshToken response: status=%d", response->status));
  auto answer = decodeRefreshAnswer(response->body);
  if (!answer) {
    slog::error("[AUTH] refreshToken parse error: " + answer.error().message);
    return std::nullopt;
  }
  if (!answer->success || answer->token.empty()) {
    slog::error(qm::format("[AUTH] refreshToken failed: success=%v tokenEmpty=%v error=%s",
                           answer->success, answer->token.empty(), answer->error));
    return std::nullopt;
  }
  return std::move(*answer);
}

}  // namespace qm::auth

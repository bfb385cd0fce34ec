// Asks the service whether an access token is still valid. Lines go to the
// structured log channel; no token ever does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qm::auth {

// "data"."checkSession"."success" of an answer; missing means false.
Result<bool> decodeSessionCheck(std::string_view body);

// True only when the service answers 200 with "success" true. A failed
// exchange logs "[AUTH] checkSession error: <cause>", another status
// "[AUTH] resp.StatusCode: <status>"; an undecodable answer is false, silently.
bool checkSession(const std::string& endpoint, const std::string& accessToken,
                  std::chrono::milliseconds timeLimit);

}  // namespace qm::auth

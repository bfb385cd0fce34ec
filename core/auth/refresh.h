// Trades a refresh token for a new access token. Lines go to the structured
// log channel; neither token, nor the answer's body, ever does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qm::auth {

// "data"."refreshToken" of an answer.
struct RefreshAnswer {
  bool success = false;
  std::string token;
  std::string refreshToken;  // empty: keep the old one
  std::string address;
  std::string error;
  std::optional<std::string> userName;  // set when "userInfo" is an object
};

Result<RefreshAnswer> decodeRefreshAnswer(std::string_view body);

// Sends the refresh and reads the answer whatever its HTTP status. Returns it
// when "success" is true and "token" is not empty; logs and returns nothing
// otherwise.
std::optional<RefreshAnswer> requestRefresh(const std::string& endpoint,
                                            const std::string& refreshToken,
                                            std::chrono::milliseconds timeLimit);

}  // namespace qm::auth

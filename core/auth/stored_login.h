// The stored login, "auth.json" in the configuration folder:
//   {"access_token":"...","refresh_token":"...","user":{"username":"...",
//    "address":"...","logo":"...","walletAddress":"..."}}
// on one line plus a newline; "user" is null without a profile and
// "walletAddress" is left out when empty. Tokens are stored as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/auth/user_info.h"
#include "core/base/error.h"

namespace qm::auth {

inline constexpr char kAuthFileName[] = "auth.json";

struct StoredLogin {
  std::string AccessToken;
  std::string RefreshToken;
  std::optional<UserInfo> User;
};

std::string encodeStoredLogin(const StoredLogin& login);

// Reads the first JSON value of the text. A member of the wrong type rejects
// the whole file; unknown members are ignored, missing ones stay empty.
Result<StoredLogin> decodeStoredLogin(std::string_view text);

}  // namespace qm::auth

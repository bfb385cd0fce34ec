// The signed-in user's profile, as the service reports it.
#pragma once

#include <string>

#include "core/base/json.h"

namespace qm::auth {

struct UserInfo {
  std::string Username;
  std::string Address;
  std::string Logo;
  std::string WalletAddress;  // left out of JSON when empty
  bool operator==(const UserInfo&) const = default;
};

// The record form: "username", "address", "logo", then "walletAddress" only
// when it is not empty.
json::Value toJson(const UserInfo& user);

// The form sent with "auth:login" after a stored or new login: all four
// members, "walletAddress" also when empty, in ascending key order.
json::Value toEventJson(const UserInfo& user);

}  // namespace qm::auth

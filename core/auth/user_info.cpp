/*
 * Converts UserInfo to JSON in two shapes: a record form that leaves out an empty walletAddress,
 * and an event form that always has all four keys.
 */
#include "core/auth/user_info.h"

namespace qm::auth {

json::Value toJson(const UserInfo& u) {
  json::Value v = {{"username", u.Username}, {"address", u.Address}, {"logo", u.Logo}};
  if (!u.WalletAddress.empty()) v["walletAddress"] = u.WalletAddress;
  return v;
}

json::Value toEventJson(const UserInfo& u) {
  return {{"address", u.Address},
          {"logo", u.Logo},
          {"username", u.Username},
          {"walletAddress", u.WalletAddress}};
}

}  // namespace qm::auth

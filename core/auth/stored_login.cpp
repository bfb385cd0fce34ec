#include "core/auth/stored_login.h"

#include "core/auth/json_body.h"

namespace qm::auth {

std::string encodeStoredLogin(const StoredLogin& login) {
  json::Value v = {{"access_token", login.AccessToken},
                   {"refresh_token", login.RefreshToken},
                   {"user", login.User ? toJson(*login.User) : json::Value(nullptr)}};
  return json::encode(v) + "\n";
}

Result<StoredLogin> decodeStoredLogin(std::string_view text) {
  auto root = parseFirstValue(text);
  if (!root) return root.error();
  if (auto e = expectObject(*root, "stored login")) return *e;

  StoredLogin login;
  if (auto e = json::readString(*root, "access_token", login.AccessToken)) return *e;
  if (auto e = json::readString(*root, "refresh_token", login.RefreshToken)) return *e;
  auto user = objectMember(*root, "user");
  if (!user) return user.error();
  if (*user) {
    UserInfo u;
    for (auto [key, field] :
         {std::pair{"username", &u.Username}, std::pair{"address", &u.Address},
          std::pair{"logo", &u.Logo}, std::pair{"walletAddress", &u.WalletAddress}})
      if (auto e = json::readString(**user, key, *field)) return *e;
    login.User = std::move(u);
  }
  return login;
}

}  // namespace qm::auth

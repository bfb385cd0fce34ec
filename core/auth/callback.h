// The login callback that the web login page opens:
//   orrelin-quillmere://callback?access_token=...&refresh_token=...&state=...
// It comes from outside, through the browser: parsed defensively, any text
// gives a result or an error.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qm::auth {

inline constexpr char kCallbackURL[] = "orrelin-quillmere://callback";

// The query members read from a callback, decoded as HTML forms are ("+" is a
// space, %XX one byte). Each key counts by its first value; of two keys for
// one value the first with a non-empty value wins.
struct CallbackQuery {
  std::string accessToken;    // "access_token", then "accessToken"
  std::string refreshToken;   // "refresh_token", then "refreshToken"
  std::string username;       // "username"
  std::string address;        // "address"
  std::string logo;           // "logo"
  std::string walletAddress;  // "wallet_address", then "walletAddress"
  std::string state;          // "state"
};

// An error when the text is not a URL: it holds a control character, a bad
// percent escape or a malformed scheme, host or port. Characters that
// browsers leave unescaped (spaces, "|", non-ASCII, ...) are accepted. Host
// and path are not examined. The error text never quotes the input.
Result<CallbackQuery> parseCallback(std::string_view url);

}  // namespace qm::auth

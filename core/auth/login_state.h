// The state value that ties a login callback to the latest login attempt, and
// the login page address that carries it.
#pragma once

#include <string>

#include "core/base/error.h"

namespace qm::auth {

// 16 bytes from the system's secure random source as 32 lowercase hex digits.
Result<std::string> generateState();

// `loginPage`, then "?" (or "&" when it already holds a "?"), then
// "redirect_uri=<callback URL>&state=<state>". Nothing is percent-encoded.
std::string loginURL(const std::string& loginPage, const std::string& state);

}  // namespace qm::auth

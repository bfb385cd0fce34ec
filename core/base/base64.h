// Standard base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace qm::base64 {

std::string encode(std::string_view bytes);

// Strict: padding required, no stray characters; line breaks are skipped.
Result<std::string> decode(std::string_view text);

}  // namespace qm::base64

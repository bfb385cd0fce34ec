// Small file helpers for the owner-only files of the configuration folder.
#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"

namespace qm {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readFile(const std::string& path);

// Replaces the file with `content`, readable and writable by the owner only
// (0600). The text goes to a temporary file beside it that is then renamed
// over the old one, so readers see the old or the new file, never a torn one.
Status writePrivateFile(const std::string& path, std::string_view content);

}  // namespace qm

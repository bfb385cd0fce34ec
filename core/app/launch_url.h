// Addresses of the program's own scheme, "orrelin-quillmere": a launch URL
// (host "launch", or its old misspelling "lanch") only brings the window up;
// any other one is handed to the login callback.
#pragma once

#include <string_view>

namespace qm::app {

inline constexpr char kURLScheme[] = "orrelin-quillmere";
// Arguments of a second start that begin with this, byte for byte, are
// callbacks.
inline constexpr char kURLPrefix[] = "orrelin-quillmere://";

// True when the text parses as a URL whose scheme is ours (in any letter
// case) and whose host, the authority without user information but with a
// port when one is given, is exactly "launch" or "lanch". Path, query and
// fragment do not matter; a text that is not a URL is not a launch URL.
bool isLaunchURL(std::string_view text);

}  // namespace qm::app

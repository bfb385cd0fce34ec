/*
 * Decides whether text is a launch URL for this program. The text must have no control characters,
 * a well-formed scheme equal to kURLScheme ignoring case, and a "//" authority that Boost.URL
 * accepts. Percent escapes in the path and the fragment must be valid, and the host must be one of
 * the two accepted names.
 */
#include "core/app/launch_url.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

namespace qm::app {
namespace {

bool isSchemeChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }

// Every "%" starts a two-digit hex escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two more characters after it, so for "%4" at the end i + 2 equals the size and
    // the text is refused.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    // Skips past the two hex digits so they are not scanned again.
    i += 2;
  }
  return true;
}

}  // namespace

bool isLaunchURL(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Any control character, including tab and newline, refuses the text before any parsing.
    if (c < 0x20 || c == 0x7f) return false;
  }
  // scheme ":" "//" authority, then path, query and fragment.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return false;
  std::string_view scheme = text.substr(0, colon);
  for (char c : scheme)
    if (!isSchemeChar(static_cast<unsigned char>(c))) return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // no authority, so no host
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  // Browsers and our own parser refuse bad escapes in path and fragment; the
  // query is taken as it comes.
  size_t query = tail.find('?'), fragment = tail.find('#');
  // A "?" after "#" belongs to the fragment and starts no query. For "/a#b?c", the path is "/a"
  // and the fragment is "b?c".
  if (query != std::string_view::npos && fragment != std::string_view::npos && fragment < query)
    query = std::string_view::npos;
  std::string_view path = tail.substr(0, std::min(query, fragment));
  if (!validEscapes(path)) return false;
  if (fragment != std::string_view::npos && !validEscapes(tail.substr(fragment + 1))) return false;

  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed) return false;
  std::string_view host = parsed->encoded_host_and_port();
  // The host is compared together with its port, so "launch:1" does not match. The scheme check
  // ignores case, but the host check does not.
  return boost::beast::iequals(scheme, kURLScheme) && (host == "launch" || host == "lanch");
}

}  // namespace qm::app

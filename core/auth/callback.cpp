#include "core/auth/callback.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <map>

namespace qm::auth {
namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isDelimiter(unsigned char c) {
  return std::string_view(":/?#[]@!$&'()*+,;=%").find(char(c)) != std::string_view::npos;
}

// Escapes what a strict URL grammar refuses but browsers hand over as is:
// bytes outside the URL alphabet anywhere, "[" and "]" after the host, a
// second "#". Decoding gives the same bytes back.
std::string escapeLoose(std::string_view url) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  bool afterHost = false, inFragment = false;
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    bool escape = !isUnreserved(c) && !isDelimiter(c);
    if ((c == '[' || c == ']') && afterHost) escape = true;
    if (c == '#' && inFragment) escape = true;
    if (escape) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
      continue;
    }
    out += ch;
    if (c == '?' || c == '#') afterHost = true;
    if (c == '#') inFragment = true;
  }
  return out;
}

}  // namespace

Result<CallbackQuery> parseCallback(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Error{"invalid control character in URL"};
  }
  std::string escaped = escapeLoose(text);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return Error{parsed.error().message()};

  std::map<std::string, std::string, std::less<>> first;
  for (auto param : parsed->params(boost::urls::encoding_opts(true))) {
    first.try_emplace(std::string(param.key), std::string(param.value));
  }
  auto value = [&](std::string_view key) {
    auto it = first.find(key);
    return it == first.end() ? std::string() : it->second;
  };
  auto either = [&](std::string_view key, std::string_view other) {
    std::string v = value(key);
    return v.empty() ? value(other) : v;
  };
  return CallbackQuery{.accessToken = either("access_token", "accessToken"),
                       .refreshToken = either("refresh_token", "refreshToken"),
                       .username = value("username"),
                       .address = value("address"),
                       .logo = value("logo"),
                       .walletAddress = either("wallet_address", "walletAddress"),
                       .state = value("state")};
}

}  // namespace qm::auth

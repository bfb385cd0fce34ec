#include "core/auth/graphql.h"

#include "core/base/json.h"

namespace qm::auth {

std::string graphqlEndpoint(const std::string& apiBaseURL) { return apiBaseURL + "/gql"; }

std::string graphqlString(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string sessionCheckDocument(std::string_view accessToken) {
  return "query { checkSession(token: " + graphqlString(accessToken) + ") { success } }";
}

std::string refreshDocument(std::string_view refreshToken) {
  return "mutation { refreshToken(refreshToken: " + graphqlString(refreshToken) +
         ") { success token refreshToken address error userInfo { name } } }";
}

std::string requestBody(std::string_view document) {
  return json::encode(json::Value{{"query", std::string(document)}});
}

}  // namespace qm::auth

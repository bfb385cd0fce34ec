// GraphQL requests to the service: the endpoint, string values and the two
// session documents. Every document is one line; the request body is the JSON
// object {"query": <document>}.
#pragma once

#include <string>
#include <string_view>

namespace qm::auth {

// The API base URL followed by "/gql".
std::string graphqlEndpoint(const std::string& apiBaseURL);

// `s` as a GraphQL string value: in double quotes, with '"' and '\' escaped
// by a backslash and control characters below U+0020 as \u00XX.
std::string graphqlString(std::string_view s);

// query { checkSession(token: "...") { success } }
std::string sessionCheckDocument(std::string_view accessToken);

// mutation { refreshToken(refreshToken: "...") { success token refreshToken
// address error userInfo { name } } }
std::string refreshDocument(std::string_view refreshToken);

// {"query":"<document>"}
std::string requestBody(std::string_view document);

}  // namespace qm::auth

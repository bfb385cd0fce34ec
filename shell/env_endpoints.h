// The service's endpoints: the built-in ones, each replaceable through the
// environment (for tests and staging services; unset or empty keeps the
// built-in value):
//   QUILLMERE_GATEWAY    host:port of the gateway
//   QUILLMERE_API_URL    the API base URL (GraphQL at <url>/gql)
//   QUILLMERE_LOGIN_URL  the web login page
#pragma once

#include "core/app/endpoints.h"

namespace qm::shell {

app::Endpoints endpointsFromEnvironment();

}  // namespace qm::shell

// Fetches the model catalogue with the user's access token. Lines go to the
// structured log channel; the token never does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue/model_info.h"

namespace qm::catalogue {

// query { edge_models { name providerId ... createdAt } }: no user data.
std::string catalogueDocument();

// The shaped list, or nothing after one Error line: the request could not be
// built, the exchange failed, the status was not 200 or the body did not
// decode (the last two quote at most the first 300 bytes of the body).
std::optional<std::vector<ModelInfo>> fetchModels(const std::string& endpoint,
                                                  const std::string& accessToken,
                                                  std::chrono::milliseconds timeLimit);

}  // namespace qm::catalogue

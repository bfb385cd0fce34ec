/*
 * Posts a fixed catalogue query with a bearer token and decodes the reply into ModelInfo records.
 * Each failing step, from the endpoint check through decoding, writes one error line and yields
 * nothing. Success writes no line.
 */
#include "core/catalogue/fetch.h"

#include <boost/url/parse.hpp>

#include "core/auth/graphql.h"
#include "core/base/http_post.h"
#include "core/base/slog.h"
#include "core/base/text.h"

namespace qm::catalogue {
namespace {

// The start of a body for a log line, cut at the byte.
std::string_view excerpt(const std::string& body) { return std::string_view(body).substr(0, 300); }

}  // namespace

std::string catalogueDocument() {
  return "query { edge_models { name providerId providerType modelId uri inputModalities "
         "contextLength inPrice cachedPrice outPrice isActive createdAt } }";
}

std::optional<std::vector<ModelInfo>> fetchModels(const std::string& endpoint,
                                                  const std::string& accessToken,
                                                  std::chrono::milliseconds timeLimit) {
  // The parsed URL is used only as a check: a malformed endpoint stops here, before anything is
  // sent.
  if (auto url = boost::urls::parse_absolute_uri(endpoint); !url) {
    slog::error("GetModels request error: parse \"" + endpoint + "\": " + url.error().message());
    return std::nullopt;
  }
  auto response =
      httpPost(endpoint, {"Authorization: Bearer " + accessToken, "Content-Type: application/json"},
               auth::requestBody(catalogueDocument()), {.timeout = timeLimit});
  if (!response) {
    slog::error("GetModels fetch error: " + response.error().message);
    return std::nullopt;
  }
  // Any status other than 200, including other 2xx codes, counts as a failure.
  if (response->status != 200) {
    // The excerpt is cut at byte 300 and may end inside a multi-byte character.
    slog::error(qm::format("GetModels HTTP %d: %s", response->status, excerpt(response->body)));
    return std::nullopt;
  }
  auto models = decodeCatalogue(response->body);
  if (!models) {
    slog::error(
        qm::format("GetModels parse error: %v, body: %s", models.error(), excerpt(response->body)));
    return std::nullopt;
  }
  return std::move(*models);
}

}  // namespace qm::catalogue

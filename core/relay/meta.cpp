/*
 * Builds a fresh Meta from the context: request target, current time, and the id of a Meta stored
 * under "provider", else 0.
 */
#include "core/relay/meta.h"

#include "core/relay/relay_context.h"

namespace qm::relay {

Meta GetMetaByContext(const RelayContext& c) {
  Meta meta;
  meta.RequestURLPath = c.R.target;
  meta.StartTime = std::chrono::system_clock::now();
  if (auto v = c.Get("provider"))
    if (const auto* provider = std::any_cast<Meta>(&*v)) meta.ProviderId = provider->ProviderId;
  return meta;
}

}  // namespace qm::relay

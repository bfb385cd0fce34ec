// What the relay knows about one request: where it goes, with which key, for
// which model, and whether the client asked for a stream.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <string>

namespace qm::relay {

class RelayContext;

struct Meta {
  uint64_t ProviderId = 0;
  std::string BaseURL;  // the provider's API base, as configured
  std::string APIKey;
  std::any Config;  // free-form provider settings, carried only
  bool IsStream = false;
  std::string OriginModelName;  // the model's name on the network
  std::string RequestURLPath;
  std::chrono::system_clock::time_point StartTime;
  uint16_t ProviderType = 0;
};

// A fresh record: the request's URL as received, the start time, and the
// provider id of a Meta stored under "provider" in the context.
Meta GetMetaByContext(const RelayContext& context);

}  // namespace qm::relay

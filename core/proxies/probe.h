// Asks a local model server whether it serves a model: fetches its list of
// models and looks for the name in it.
//
//   "ollama"      GET <url>/api/tags   {"models":[{"name":...}]}
//   other kinds   GET <url>/v1/models, then <url>/models   {"data":[{"id":...}]}
//
// A listed name matches when either name contains the other (case-sensitive).
// Each request may take 5 s in all; redirects are followed (at most 10); proxy
// variables of the environment apply except for localhost and loopback.
#pragma once

#include <functional>
#include <string>

#include "core/base/error.h"

namespace qm::proxies {

// No error: found. Otherwise the reason, worded for the user:
//   "cannot reach %s: %w", "%s returned HTTP %d", "parse error: %w",
//   "model %s not found in %s".
Status CheckModelAvailable(const std::string& modelName, const std::string& backend,
                           const std::string& url);

// The probe as the proxy manager and the settings store call it, so that
// tests can put their own in its place.
using Probe = std::function<Status(const std::string& modelName, const std::string& backend,
                                   const std::string& url)>;

}  // namespace qm::proxies

// What the small-request measurement sends, and the start-up check that a
// path hands the backend's answer back intact.
#pragma once

#include <cstdint>
#include <string>

namespace qm::bench {

// A chat request of about 200 bytes of JSON, as a client of the model sends it.
std::string smallRequest();

// Sends smallRequest() through `port`; empty when the backend's answer came
// back whole, otherwise what went wrong.
std::string checkSmallAnswer(uint16_t port);

}  // namespace qm::bench

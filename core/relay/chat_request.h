// The client's OpenAI-style chat completion request, as the converting
// adaptors read it: members other than these are ignored, and a member of the
// wrong type reads as empty (a message whose content is a list of parts has
// empty content).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::relay {

struct Message {
  std::string Role;
  std::string Content;
};

struct GeneralOpenAIRequest {
  std::string Model;
  std::vector<Message> Messages;
  bool Stream = false;
  double Temperature = 0;
  int64_t MaxTokens = 0;
};

// Whatever decodes; a body that is not JSON gives an empty request.
GeneralOpenAIRequest decodeChatRequest(const std::string& body);

}  // namespace qm::relay

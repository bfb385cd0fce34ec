/*
 * Builds the raw HTTP request for the small-request measurement and a one-shot check that a path
 * returns the backend's answer body at full length.
 */
#include "bench/workload.h"

#include "bench/backend.h"
#include "bench/exchange.h"

namespace qm::bench {

std::string smallRequest() {
  std::string body =
      R"({"model":"bench-model","messages":[{"role":"system","content":"You are a helpful )"
      R"(assistant."},{"role":"user","content":"Say something short about foxes and dogs, )"
      R"(please."}],"stream":false,"temperature":0.2,"max_tokens":64})";
  // Content-Length is computed from the body, so edits to the JSON keep the header right.
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string checkSmallAnswer(uint16_t port) {
  const std::string& answer = smallAnswer();
  // The expected body is the whole canned answer minus its head; the +4 steps past the blank line
  // that ends the headers.
  size_t expected = answer.size() - (answer.find("\r\n\r\n") + 4);
  size_t got = 0;
  auto r =
      exchange(port, smallRequest(), [&](std::string_view piece, auto) { got += piece.size(); });
  if (!r.ok) return r.error;
  if (r.status != 200) return "HTTP " + std::to_string(r.status);
  if (got != expected)
    return "body of " + std::to_string(got) + " bytes, expected " + std::to_string(expected);
  return "";
}

}  // namespace qm::bench

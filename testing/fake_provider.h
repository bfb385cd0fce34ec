// Fake commercial providers for the relay's tests, on 127.0.0.1: an
// OpenAI-compatible chat-completions server, the Anthropic Messages API and
// Gemini's generate-content API, each speaking its provider's wire format as
// published (whole answers, server-sent-event streams, error documents).
//
//   OpenAI      POST {base}.../chat/completions          Authorization: Bearer KEY
//               streamed when the body has "stream": true; a final usage-only
//               chunk when "stream_options": {"include_usage": true}; then [DONE]
//   Anthropic   POST {base}/v1/messages                  x-api-key, anthropic-version
//               streamed when the body has "stream": true (event: and data: lines)
//   Gemini      POST {base}/v1beta/models/M:generateContent
//               POST {base}/v1beta/models/M:streamGenerateContent?alt=sse
//                                                        x-goog-api-key
//               data: lines with CRLF ends, no [DONE]
//
// By default every chat request gets the reply text in a few deltas with usage.
// A test scripts the rest through Options: error documents, an Anthropic error
// event mid-stream, CRLF ends, odd TCP write splits, an over-long line, slow
// streams, a gate that holds the stream back until the test opens it, a raw
// answer of its own, and TLS with a certificate of a test CA.
//
// The wire text of streams and answers is also available without a server
// (openaiStreamText and friends), for unit tests of the conversions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/loopback_server.h"

namespace qm::testing {

enum class ProviderKind { OpenAI, Anthropic, Gemini };

// Token counts of a fake answer; the total is prompt + completion.
struct FakeUsage {
  int prompt = 12;
  int completion = 17;
  // Cache-read tokens: cached_tokens, cache_read_input_tokens, cachedContentTokenCount.
  int cached = 0;
};

inline constexpr std::string_view kFakeModel = "fake-model";
// The size of the text delta that makes an over-long stream line (more than 64 KiB).
inline constexpr size_t kOverlongBytes = 70 * 1024;

// Splits text into at most n pieces of about equal size, never inside a UTF-8
// character; no pieces for empty text.
std::vector<std::string> splitText(std::string_view text, size_t n);

// -- Wire text. Stream events come one element each, with the blank line that
// ends them; `eol` is the line end used throughout.

// Role chunk, one chunk per piece, the finish chunk, the usage-only chunk
// (when `usage` is given; every chunk then carries "usage": null), data: [DONE].
std::vector<std::string> openaiStreamEvents(const std::vector<std::string>& pieces,
                                            std::optional<FakeUsage> usage,
                                            std::string_view eol = "\n",
                                            std::string_view model = kFakeModel);
// message_start (input and cache-read tokens), content_block_start, ping, one
// content_block_delta per piece, content_block_stop, message_delta (output
// tokens), message_stop.
std::vector<std::string> anthropicStreamEvents(const std::vector<std::string>& pieces,
                                               FakeUsage usage, std::string_view eol = "\n",
                                               std::string_view model = kFakeModel);
// One event per piece with partial usage (prompt tokens only), then a last
// event with empty text, finishReason STOP and the full usage.
std::vector<std::string> geminiStreamEvents(const std::vector<std::string>& pieces, FakeUsage usage,
                                            std::string_view eol = "\r\n",
                                            std::string_view model = kFakeModel);

std::string openaiStreamText(const std::vector<std::string>& pieces, std::optional<FakeUsage> usage,
                             std::string_view eol = "\n");
std::string anthropicStreamText(const std::vector<std::string>& pieces, FakeUsage usage,
                                std::string_view eol = "\n");
std::string geminiStreamText(const std::vector<std::string>& pieces, FakeUsage usage,
                             std::string_view eol = "\r\n");

// One stream event carrying one text delta, in the provider's form.
std::string deltaEvent(ProviderKind kind, std::string_view text, std::string_view eol);
// Anthropic's error event ("event: error"), as sent after a stream has begun.
std::string anthropicErrorEvent(std::string_view type, std::string_view message,
                                std::string_view eol = "\n");

// Whole answers.
std::string openaiWholeText(std::string_view text, FakeUsage usage,
                            std::string_view model = kFakeModel);
std::string anthropicWholeText(std::string_view text, FakeUsage usage,
                               std::string_view model = kFakeModel);
std::string geminiWholeText(std::string_view text, FakeUsage usage,
                            std::string_view model = kFakeModel);

// The provider's error document for a status. An empty `type` picks the
// provider's usual one for the status (invalid_request_error, overloaded_error,
// INVALID_ARGUMENT, RESOURCE_EXHAUSTED, ...).
std::string errorDocument(ProviderKind kind, int status, std::string_view message,
                          std::string_view type = "");

// -- The server's script.

// Answered to every request instead of the chat answer.
struct FakeProviderError {
  int status = 400;
  std::string message = "bad request";
  std::string type{};  // empty: the provider's usual type for the status
};

// Answered to every request: status, headers, then the body piece by piece
// (each piece its own write; the gate, delay and write size apply).
struct FakeRawAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/event-stream"}};
  std::vector<std::string> pieces{};
  bool chunked = true;  // false: Content-Length of all pieces
  bool drop = false;    // close the connection after the pieces, unfinished
};

struct FakeProviderOptions {
  std::string reply = "Hello from the fake provider!";
  size_t deltas = 3;  // text pieces of a streamed reply
  FakeUsage usage{};
  // When set, a request without this key is refused (401; Gemini 400) in the
  // provider's error shape.
  std::string apiKey{};
  std::optional<FakeProviderError> error{};
  std::optional<FakeRawAnswer> raw{};
  // Streamed Anthropic answers: after this many text deltas an error event
  // ("overloaded_error"), then the stream ends without message_stop.
  std::optional<size_t> anthropicErrorAfter{};
  // Streams: a text delta of kOverlongBytes 'x' after this many text deltas.
  std::optional<size_t> overlongAfter{};
  // Line ends of streams; empty: the provider's own ("\r\n" Gemini, "\n" others).
  std::string eol{};
  // Streams: when > 0 the bytes go out in writes of this size, cut anywhere
  // (inside lines and across events), with writePause between writes.
  size_t writeSize = 0;
  std::chrono::microseconds writePause{1000};
  // Streams: the pause between events.
  std::chrono::milliseconds eventDelay{0};
  // Streams: wait for openGate() after this many text deltas (raw answers:
  // pieces). Waits 10 s at most, then goes on.
  std::optional<size_t> gateAfter{};
  // Serve over TLS with a certificate of a fresh test CA (see caFile()).
  // Only at construction.
  bool tls = false;
};

class FakeProvider {
 public:
  using Options = FakeProviderOptions;

  explicit FakeProvider(ProviderKind kind, Options options = {});
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  ProviderKind kind() const { return kind_; }
  // The API base URL: http://127.0.0.1:PORT (https:// with tls).
  std::string url() const;
  uint16_t port() const;
  // With tls: a PEM file of the test CA that signed the certificate (for
  // SSL_CERT_FILE); otherwise empty.
  std::string caFile() const;

  // Applies to requests that arrive from now on.
  void setOptions(Options options);
  Options options() const;

  // Every request received, in order (as the server saw them, after TLS).
  std::vector<Request> requests() const { return server_->requests(); }

  // The gate stays open for later streams until closeGate().
  void openGate();
  void closeGate();
  size_t waitingAtGate() const { return waiting_.load(); }

  // Answers sent piece by piece (streams and raw answers): begun, sent to the
  // end, and given up because a write failed: the client went away (noticed at
  // the next write, so give such a stream an eventDelay and many deltas).
  size_t streamsStarted() const { return started_.load(); }
  size_t streamsFinished() const { return finished_.load(); }
  size_t streamsAbandoned() const { return abandoned_.load(); }

 private:
  class Tls;
  struct Piece {
    std::string text;
    bool delta = false;  // carries a piece of the reply text
  };

  void answer(const Request& req, Reply& reply);
  void answerChat(const Request& req, Reply& reply, const Options& o);
  void sendPieces(Reply& reply, const std::vector<Piece>& pieces, const Options& o,
                  bool drop = false);
  bool pause(std::chrono::microseconds d);
  bool waitGate();

  const ProviderKind kind_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  Options options_;
  bool gateOpen_ = false;
  bool stopping_ = false;
  std::atomic<size_t> waiting_{0};
  std::atomic<size_t> started_{0};
  std::atomic<size_t> finished_{0};
  std::atomic<size_t> abandoned_{0};
  std::unique_ptr<LoopbackServer> server_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace qm::testing

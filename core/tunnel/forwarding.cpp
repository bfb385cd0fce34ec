// The gateway's requests: one per stream, passed to the model's local proxy,
// the answer streamed back as a header frame, data frames and an end frame.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "core/base/json_raw.h"
#include "core/base/log.h"
#include "core/tunnel/gateway_client.h"

namespace qm::tunnel {

namespace asio = boost::asio;

// Asks for usage on streaming requests by setting stream_options to include_usage, replacing any
// stream_options value already present. A body that does not parse as a JSON object comes back
// unchanged; an object whose stream is not true is passed through but re-encoded.
std::string injectStreamOptions(std::string_view body) {
  auto doc = json::raw::parse(body);
  if (!doc || !doc->isObject()) return std::string(body);
  auto& object = doc->object();
  if (auto it = object.find("stream"); it != object.end() && it->second.isTrue())
    object["stream_options"].value = json::raw::Object{{"include_usage", json::raw::Node{true}}};
  return json::raw::encode(*doc);
}

// Uppercases the first letter and each letter after a hyphen and lowercases the rest, so
// "content-TYPE" becomes "Content-Type"; a name with any character outside the HTTP token set is
// returned as it is.
std::string canonicalHeaderKey(std::string_view name) {
  auto token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (char c : name)
    if (!token(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // Only a hyphen makes the next letter a word start.
    upper = c == '-';
  }
  return out;
}

// Reads exactly one request frame per stream. Whatever the outcome, the stream is closed and the
// live-task count taken when acceptStreams spawned this coroutine is released, which the
// destructor waits on.
asio::awaitable<void> GatewayClient::handleStream(yamux::Stream stream) {
  auto frame = co_await ReadTypedFrame(stream);
  if (!frame) {
    QLOG("[GATEWAY] read frame error: %v", frame.error());
  } else if (frame->type != FrameTypeRequest) {
    QLOG("[GATEWAY] unexpected frame type: %d", int(frame->type));
  } else if (auto request = decodeRequestFrame(frame->payload); !request) {
    QLOG("[GATEWAY] unmarshal request error: %v", request.error());
  } else {
    co_await forwardRequest(stream, *request);
  }
  stream.close();
  taskEnded();
}

namespace {

bool excludedRequestHeader(std::string_view canonical) {
  // These come from the target URL and the body.
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

// Whether the URL can be requested at all. A path glued to the port (a base
// URL ending in a port, a path without its leading slash) spoils the port.
Status checkTargetURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::format("parse \"%s\": %s", url, parsed.error().message());
  std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    std::string port = ":" + std::string(parsed->port()) + std::string(path.substr(0, path.find('/')));
    return Error::format("parse \"%s\": invalid port \"%s\" after host", url, port);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> GatewayClient::forwardRequest(yamux::Stream& stream, const RequestFrame& r) {
  auto sendError = [&stream](const std::string& message) -> asio::awaitable<void> {
    ErrorFrame error{message, ""};
    co_await WriteJSONFrame(stream, FrameTypeError, error);
  };

  // Reads the published snapshot without taking mu, so forwarding never waits behind a dial that
  // holds the lock.
  auto snapshot = modelsSnapshot_.load();
  auto it = snapshot->find(r.ModelID);
  if (it == snapshot->end() || it->second.empty()) {
    QLOG("[GATEWAY] no local URL for model %s", r.ModelID);
    co_await sendError("model " + r.ModelID + " not found");
    co_return;
  }

  std::string base = it->second;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string target = base + r.Path;
  if (!target.starts_with("http")) target = "http://" + target;
  std::string method = r.Method.empty() ? "POST" : r.Method;

  if (auto err = checkTargetURL(target)) {
    QLOG("[GATEWAY] create request error: %v", *err);
    co_await sendError(err->message);
    co_return;
  }

  HttpRequest request{.method = method, .url = target};
  if (!r.Body.empty()) request.body = injectStreamOptions(r.Body);
  for (const auto& [name, value] : r.Headers) {
    std::string key = canonicalHeaderKey(name);
    if (excludedRequestHeader(key)) continue;
    auto same = [&](const auto& h) { return canonicalHeaderKey(h.first) == key; };
    // r.Headers is a std::map, so it iterates sorted by raw name; among case variants such as
    // "accept" and "Accept", the one sorting last is kept.
    std::erase_if(request.headers, same);  // one value per name, the last wins
    request.headers.emplace_back(std::move(key), value);
  }
  request.options = {.timeout = options_.forwardTimeout,
                     .followRedirects = true,
                     .maxRedirects = 10,
                     .requestGzip = true,
                     .directToLoopback = true,
                     .pieceSize = 32768};

  QLOG("[GATEWAY] %s %s → %s", method, r.Path, target);
  HttpExchange exchange(http_, std::move(request));
  auto head = co_await exchange.start();
  if (!head) {
    QLOG("[GATEWAY] request error: %v", head.error());
    co_await sendError(head.error().message);
    co_return;
  }
  QLOG("[GATEWAY] response: %d %s", head->status, r.Path);

  HeaderFrame header{head->status, {}};
  for (const auto& [name, value] : head->headers) {
    std::string key = canonicalHeaderKey(name);
    if (key == "Transfer-Encoding") continue;  // the transfer coding is undone here
    // try_emplace keeps the first value under a canonical name; later case variants from the
    // response are dropped.
    header.Headers.try_emplace(std::move(key), value);
  }
  // If the header frame cannot be written, the stream gets no end or error frame.
  if (auto err = co_await WriteJSONFrame(stream, FrameTypeHeader, header)) {
    QLOG("[GATEWAY] write header error: %v", *err);
    co_return;
  }

  int64_t total = 0;
  for (;;) {
    auto piece = co_await exchange.read();
    // A read error stops the copy but, like an empty piece, still leads to the end frame below.
    if (!piece) {
      QLOG("[GATEWAY] read body error: %v", piece.error());
      break;
    }
    // An empty piece marks the end of the body.
    if (piece->empty()) break;
    if (auto err = co_await WriteTypedFrame(stream, FrameTypeData, *piece)) {
      QLOG("[GATEWAY] write data error: %v", *err);
      co_return;
    }
    total += int64_t(piece->size());
  }
  // The end frame's write status is not checked; handleStream closes the stream either way.
  co_await WriteTypedFrame(stream, FrameTypeEnd, "");
  QLOG("[GATEWAY] done: %s %s (%d bytes)", method, r.Path, total);
}

}  // namespace qm::tunnel

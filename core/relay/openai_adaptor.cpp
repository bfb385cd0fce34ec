/*
 * Relays chat requests to OpenAI-compatible providers and passes their answers back to the client.
 * DoRequest joins the base URL and request path, adds a usage request to streamed bodies, and
 * posts through postToProvider. DoResponse chooses the path by status and stream flag. A non-200
 * answer is read whole into a failure. A streamed 200 goes to handleStream, which copies each line
 * to the client and keeps the last usage seen. Any other 200 goes to handleNormal, which copies
 * the headers and body and decodes usage once.
 */
#include "core/relay/openai_adaptor.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "core/base/json_raw.h"
#include "core/relay/line_reader.h"

namespace qm::relay {

Result<std::string> OpenAIAdaptor::GetRequestURL(const Meta& meta) const {
  std::string base = meta.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string& path = meta.RequestURLPath;
  if (path.empty()) return base;

  // A base ending in the path's first segment (".../v1" with "/v1/...")
  // drops it, so the version is not doubled.
  std::string_view last = base;
  // Without any slash the whole base counts as its last segment; the ends_with check on the
  // joining condition then keeps it from being cut.
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string_view first = path;
  if (first.starts_with('/')) first.remove_prefix(1);
  // With no further slash, find gives npos and substr keeps the rest, so "/models" yields
  // "models".
  first = first.substr(0, first.find('/'));
  // The "/" + last test means a segment is dropped only when it stands whole after a slash.
  if (!last.empty() && last == first && base.ends_with("/" + std::string(last)))
    base.resize(base.size() - last.size() - 1);
  return base + path;
}

Status OpenAIAdaptor::SetupRequestHeader(RelayContext&, HttpRequest& request,
                                         const Meta& meta) const {
  // Both fields are appended to the request's list; the configured key is sent as a bearer token.
  request.headers.emplace_back("Authorization", "Bearer " + meta.APIKey);
  request.headers.emplace_back("Content-Type", "application/json");
  // An empty Status means no error.
  return std::nullopt;
}

// Unparseable text, a non-object, or any existing stream_options (even null) returns the client's
// bytes untouched; otherwise the document is re-encoded with the raw encoder.
std::string withUsageRequested(const std::string& body) {
  auto doc = json::raw::parse(body);
  if (!doc || !doc->isObject()) return body;
  auto& object = doc->object();
  if (object.contains("stream_options")) return body;
  object["stream_options"].value = json::raw::Object{{"include_usage", json::raw::Node{true}}};
  return json::raw::encode(*doc);
}

// A top level other than an object or null gives no usage, and so does a member that decodeUsage
// refuses.
std::optional<Usage> usageOf(std::string_view document) {
  auto doc = json::parse(document);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  const auto* usage = json::member(*doc, "usage");
  if (!usage || usage->is_null()) return std::nullopt;
  Usage u;
  if (!decodeUsage(*usage, u)) return std::nullopt;
  return u;
}

// Most stream lines carry no usage: only those that could name the member
// (in any letter case, or written with escapes) are decoded.
bool mayNameUsage(std::string_view line) {
  static constexpr std::string_view kName = "usage";
  // OR-ing 0x20 lowers ASCII letters, e.g. 'U' (0x55) becomes 'u' (0x75), so one lowercase pattern
  // matches any case. A few non-letters fold too, but a false match only costs one decode.
  auto same = [](char a, char b) { return (a | 0x20) == b; };
  return std::search(line.begin(), line.end(), kName.begin(), kName.end(), same) != line.end() ||
         line.find("\\u") != std::string_view::npos;
}

asio::awaitable<Result<ProviderResponse>> OpenAIAdaptor::DoRequest(RelayContext& c,
                                                                   const Meta& meta,
                                                                   const std::string& body) const {
  auto url = GetRequestURL(meta);
  if (!url) co_return url.error();
  // Non-streamed bodies go out exactly as received.
  if (!meta.IsStream) co_return co_await postToProvider(*this, c, meta, *url, body);
  std::string withUsage = withUsageRequested(body);
  co_return co_await postToProvider(*this, c, meta, *url, withUsage);
}

asio::awaitable<ResponseOutcome> OpenAIAdaptor::DoResponse(RelayContext& c,
                                                           ProviderResponse& response,
                                                           const Meta& meta) const {
  // Either the provider's event-stream content type or the client's stream flag selects
  // line-by-line relaying.
  if (response.StatusCode == 200) {
    if (response.Head.header("Content-Type").find("text/event-stream") != std::string::npos ||
        meta.IsStream)
      co_return co_await handleStream(c, response);
    co_return co_await handleNormal(c, response);
  }
  std::string body;
  co_await response.ReadAll(body);  // a read error keeps what came
  // The provider's status and body are passed on, tagged "upstream_error".
  co_return ResponseOutcome::failed(response.StatusCode, std::move(body), "upstream_error");
}

asio::awaitable<ResponseOutcome> OpenAIAdaptor::handleStream(RelayContext& c,
                                                             ProviderResponse& response) const {
  // Checked before any header is set, so the client gets a clean 500 instead of a broken stream.
  if (!c.W.canFlush()) co_return ResponseOutcome::failed(500, "streaming not supported", "");
  setEventStreamHeaders(c.W);
  c.W.header().set(http::field::connection, "keep-alive");

  Usage usage;
  LineReader lines(response);
  std::string out;
  // Ends at the body's end, on a read error, or on a line of 64 KiB or more.
  while (auto line = co_await lines.next()) {
    out.assign(*line);
    // The reader strips "\n" and a trailing "\r", so "\r\n" endings go out as "\n".
    out += '\n';
    bool sent = co_await writeNow(c.W, out);
    if (!sent) break;  // the client is gone
    // Only "data: " events that are not the "[DONE]" marker and pass the cheap filter are decoded;
    // substr(6) drops the prefix, and a later usage replaces an earlier one.
    if (line->size() >= 6 && line->starts_with("data: ") &&
        line->find("[DONE]") == std::string_view::npos && mayNameUsage(*line))
      if (auto u = usageOf(line->substr(6))) usage = *u;
  }
  // If no event carried usage, the counts stay at zero.
  co_return ResponseOutcome::answered(usage);
}

asio::awaitable<ResponseOutcome> OpenAIAdaptor::handleNormal(RelayContext& c,
                                                             ProviderResponse& response) const {
  // Every other provider header reaches the client unchanged.
  for (const auto& [name, value] : response.Head.headers) {
    // The framing of our answer is our own.
    if (boost::beast::iequals(name, "Transfer-Encoding") ||
        boost::beast::iequals(name, "Content-Length") || boost::beast::iequals(name, "Connection"))
      continue;
    c.W.header().insert(name, value);
  }
  c.W.writeHeader(response.StatusCode);
  std::string body;
  if (auto error = co_await response.ReadAll(body))
    co_return ResponseOutcome::failed(500, "failed to read response", "");
  // The body is forwarded verbatim whether or not usage decodes.
  auto usage = usageOf(body);
  co_await c.W.write(body);
  co_return ResponseOutcome::answered(usage);
}

}  // namespace qm::relay

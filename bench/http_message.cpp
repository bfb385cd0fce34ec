/*
 * Holds the non-template parts of MessageReader that feed calls: line collection, head parsing,
 * the choice of body framing and chunk-size parsing, plus case-insensitive helpers for header
 * names and values.
 */
#include "bench/http_message.h"

#include <cctype>
#include <charconv>

namespace qm::bench {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Cast to unsigned char because tolower is undefined for negative char values other than EOF.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool containsNoCase(std::string_view text, std::string_view word) {
  // A substring match, so "chunked" is found in "gzip, chunked" and "close" anywhere in the value.
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (equalsNoCase(text.substr(i, word.size()), word)) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

void MessageReader::reset() {
  state_ = State::Head;
  head_.clear();
  line_.clear();
  remaining_ = 0;
  status_ = 0;
  target_.clear();
  keepAlive_ = true;
  chunked_ = false;
  hasLength_ = false;
}

bool MessageReader::takeLine(std::string_view data, size_t& used) {
  size_t nl = data.find('\n', used);
  size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
  line_.append(data.substr(used, end - used));
  used = end;
  // A partial line stays in line_ across feed calls; one longer than 4096 bytes fails the message.
  if (line_.size() > 4096) {
    state_ = State::Failed;
    return false;
  }
  return nl != std::string_view::npos;
}

bool MessageReader::parseHead() {
  std::string_view head(head_);
  size_t eol = head.find("\r\n");
  std::string_view first = head.substr(0, eol);
  size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::string_view version;
  if (kind_ == Kind::Response) {
    version = first.substr(0, sp1);
    // The three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
    std::string_view code = first.substr(sp1 + 1, 3);
    if (std::from_chars(code.data(), code.data() + code.size(), status_).ec != std::errc{})
      return false;
  } else {
    size_t sp2 = first.rfind(' ');
    if (sp2 == sp1) return false;
    // For "GET /x HTTP/1.1", sp1 is 3 and sp2 is 6, giving target "/x" and version "HTTP/1.1".
    target_ = first.substr(sp1 + 1, sp2 - sp1 - 1);
    version = first.substr(sp2 + 1);
  }
  keepAlive_ = version == "HTTP/1.1";

  size_t pos = eol + 2;
  // head_ ends in a blank line, so every find succeeds, and the last, empty line has no colon and
  // is skipped.
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "content-length")) {
      if (std::from_chars(value.data(), value.data() + value.size(), remaining_).ec != std::errc{})
        return false;
      hasLength_ = true;
    } else if (equalsNoCase(name, "transfer-encoding")) {
      chunked_ = containsNoCase(value, "chunked");
    } else if (equalsNoCase(name, "connection")) {
      if (containsNoCase(value, "close")) keepAlive_ = false;
      // Checked after close, so a value naming both keeps the connection.
      if (containsNoCase(value, "keep-alive")) keepAlive_ = true;
    }
  }
  return true;
}

void MessageReader::bodyStarts() {
  bool noBody = kind_ == Kind::Response && (status_ / 100 == 1 || status_ == 204 || status_ == 304);
  // Chunked wins over Content-Length; a request with neither has no body and is done at once.
  if (chunked_) {
    state_ = State::ChunkSize;
  } else if (hasLength_ && remaining_ > 0 && !noBody) {
    state_ = State::Body;
  } else if (!hasLength_ && kind_ == Kind::Response && !noBody) {
    // A body up to the end of the connection: not something we send or expect.
    state_ = State::Failed;
  } else {
    state_ = State::Done;
  }
}

bool MessageReader::parseChunkSize() {
  std::string_view line = trim(line_);
  // Chunk extensions after ';' are dropped and the rest must be all hex, so "1a" gives 26 and "0"
  // leads to the trailer.
  line = line.substr(0, line.find(';'));
  if (line.empty()) return false;
  auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), remaining_, 16);
  return ec == std::errc{} && ptr == line.data() + line.size();
}

}  // namespace qm::bench

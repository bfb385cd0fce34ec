#include "core/relay/line_reader.h"

namespace qm::relay {

namespace {
std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

asio::awaitable<std::optional<std::string_view>> LineReader::next() {
  size_t scanned = start_;
  for (;;) {
    size_t end = buffer_.find('\n', scanned);
    if (end != std::string::npos && end - start_ < kMaxLineLength) {
      std::string_view line(buffer_.data() + start_, end - start_);
      start_ = end + 1;
      co_return dropCR(line);
    }
    if (buffer_.size() - start_ >= kMaxLineLength) co_return std::nullopt;  // too long
    if (ended_) {
      if (start_ == buffer_.size()) co_return std::nullopt;
      std::string_view line(buffer_.data() + start_, buffer_.size() - start_);
      start_ = buffer_.size();
      co_return dropCR(line);
    }
    if (start_ > 0) {  // keep the unread part at the front
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned = buffer_.size();
    auto piece = co_await body_.Read();
    if (!piece || piece->empty()) {
      ended_ = true;
      // A body cut short ends the reading where it stands, like its end.
      continue;
    }
    buffer_ += *piece;
  }
}

}  // namespace qm::relay

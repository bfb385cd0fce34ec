// Provider answers read line by line: "\n" or "\r\n" ends a line (and is
// removed); a line may be 64 KiB long with its end. A longer line ends the
// reading as if the body had ended, as does a read error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/relay/pool.h"

namespace qm::relay {

inline constexpr size_t kMaxLineLength = 65536;

class LineReader {
 public:
  explicit LineReader(ProviderResponse& body) : body_(body) { buffer_.reserve(kMaxLineLength); }

  // The next line, valid until the next call; none at the end.
  asio::awaitable<std::optional<std::string_view>> next();

 private:
  ProviderResponse& body_;
  std::string buffer_;
  size_t start_ = 0;  // first byte of the unread part of buffer_
  bool ended_ = false;
};

}  // namespace qm::relay

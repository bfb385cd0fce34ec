// An incremental HTTP/1.1 message reader for the benchmark's own client and
// backend: feed it bytes as they arrive, it tells when a message is complete
// and hands over body pieces (chunked encoding removed) as they pass.
//
// Only what the benchmark needs: Content-Length and chunked bodies, the
// status or the request target, and whether the peer keeps the connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::bench {

class MessageReader {
 public:
  enum class Kind { Request, Response };
  explicit MessageReader(Kind kind) : kind_(kind) {}

  // Consumes bytes of `data` up to the end of the current message and returns
  // how many were used; calls onBody(std::string_view) for each body piece.
  template <class OnBody>
  size_t feed(std::string_view data, OnBody&& onBody);

  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  // Ready for the next message on the same connection.
  void reset();

  // From the head (valid once it has been read).
  int status() const { return status_; }
  const std::string& target() const { return target_; }
  bool keepAlive() const { return keepAlive_; }
  bool chunked() const { return chunked_; }

 private:
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Failed };
  // Takes one line (ending in "\n") from data into line_; true once complete.
  bool takeLine(std::string_view data, size_t& used);
  bool parseHead();
  void bodyStarts();
  bool parseChunkSize();

  Kind kind_;
  State state_ = State::Head;
  std::string head_;
  std::string line_;
  uint64_t remaining_ = 0;
  int status_ = 0;
  std::string target_;
  bool keepAlive_ = true;
  bool chunked_ = false;
  bool hasLength_ = false;
};

template <class OnBody>
size_t MessageReader::feed(std::string_view data, OnBody&& onBody) {
  size_t used = 0;
  while (used < data.size() && state_ != State::Done && state_ != State::Failed) {
    switch (state_) {
      case State::Head: {
        size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
        size_t before = head_.size();
        head_.append(data.substr(used));
        size_t end = head_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          used = data.size();
          if (head_.size() > 64 * 1024) state_ = State::Failed;
          break;
        }
        used += end + 4 - before;
        head_.resize(end + 4);
        if (!parseHead()) {
          state_ = State::Failed;
          break;
        }
        bodyStarts();
        break;
      }
      case State::Body:
      case State::ChunkData: {
        size_t n = size_t(std::min<uint64_t>(remaining_, data.size() - used));
        onBody(data.substr(used, n));
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::Body ? State::Done : State::ChunkEnd;
        break;
      }
      case State::ChunkSize:
        if (takeLine(data, used)) {
          if (!parseChunkSize())
            state_ = State::Failed;
          else
            state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
          line_.clear();
        }
        break;
      case State::ChunkEnd:
        if (takeLine(data, used)) {
          state_ = line_ == "\r\n" ? State::ChunkSize : State::Failed;
          line_.clear();
        }
        break;
      case State::Trailer:
        if (takeLine(data, used)) {
          if (line_ == "\r\n") state_ = State::Done;
          line_.clear();
        }
        break;
      case State::Done:
      case State::Failed:
        break;
    }
  }
  return used;
}

}  // namespace qm::bench

// Pending operations wait on the session's strand with their completion
// handler type-erased and the caller's buffers copied into a small list.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

namespace qm::tunnel::yamux::detail {

namespace asio = boost::asio;
using boost::system::error_code;

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// The first 16 non-empty buffers of a caller's sequence (a read or write may
// transfer less than asked, so the rest simply waits for the next call).
template <class Buffer>
struct BufferList {
  std::array<Buffer, 16> items{};
  std::size_t count = 0;

  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
  std::size_t bytes() const { return asio::buffer_size(*this); }
};

template <class Buffer, class Sequence>
BufferList<Buffer> toBufferList(const Sequence& sequence) {
  BufferList<Buffer> list;
  auto it = asio::buffer_sequence_begin(sequence);
  auto end = asio::buffer_sequence_end(sequence);
  for (; it != end && list.count < list.items.size(); ++it) {
    Buffer b(*it);
    if (b.size() > 0) list.items[list.count++] = b;
  }
  return list;
}

// Runs the handler with its results: posted through the session's executor
// (so never inline, no caller is re-entered) and from there dispatched to the
// handler's own executor, as Asio's composed operations do.
template <class Signature, class Executor, class... Args>
void postResult(asio::any_completion_handler<Signature> handler, const Executor& ioExecutor,
                Args... args) {
  auto ex = asio::get_associated_executor(handler, ioExecutor);
  asio::post(ioExecutor, asio::bind_executor(ex, [handler = std::move(handler),
                                                  ... args = std::move(args)]() mutable {
               std::move(handler)(std::move(args)...);
             }));
}

}  // namespace qm::tunnel::yamux::detail

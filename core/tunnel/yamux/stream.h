// One yamux stream: a byte stream in each direction with its own flow
// control. It models Asio's AsyncReadStream and AsyncWriteStream, so
// asio::async_read / async_write and any completion token work with it.
//
//   auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf),
//   asio::as_tuple(asio::use_awaitable));
//
// Reads end with asio::error::eof once the peer closed its side and the data
// is drained, or connection_reset after an RST. A write queues at most one
// data frame (64 KiB, and no more than the peer's window allows) and waits
// while that window is 0 or the connection is congested. One read and one
// write may be pending at a time; all methods may be called from any thread.
// Asio's per-operation cancellation is not supported: a pending operation
// ends with its result, or when the stream is reset or the session closed.
//
// Destroying a Stream closes our side (FIN after what is queued) and
// discards whatever the peer still sends; use reset() to abort instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/tunnel/yamux/handlers.h"

namespace qm::tunnel::yamux {

namespace detail {
class StreamCore;
void startRead(std::shared_ptr<StreamCore> core, BufferList<asio::mutable_buffer> buffers,
               IoHandler handler);
void startWrite(std::shared_ptr<StreamCore> core, BufferList<asio::const_buffer> buffers,
                IoHandler handler);
}  // namespace detail

// A snapshot for diagnostics and tests.
struct StreamStats {
  std::size_t buffered = 0;         // received, not yet read
  std::uint32_t receiveWindow = 0;  // the most the peer may have in flight plus buffered
  std::uint64_t sendWindow = 0;     // what the peer lets us send now
  bool writeWaiting = false;        // a write waits for window or queue room
};

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamCore> core);
  Stream(Stream&& other) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  bool valid() const { return core_ != nullptr; }
  std::uint32_t id() const;
  executor_type get_executor() const;

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamCore> core,
           detail::BufferList<boost::asio::mutable_buffer> list) {
          detail::startRead(std::move(core), list, detail::IoHandler(std::move(handler)));
        },
        token, core_, detail::toBufferList<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamCore> core,
           detail::BufferList<boost::asio::const_buffer> list) {
          detail::startWrite(std::move(core), list, detail::IoHandler(std::move(handler)));
        },
        token, core_, detail::toBufferList<boost::asio::const_buffer>(buffers));
  }

  // Half-close: FIN after the data already queued. A pending write fails with
  // operation_aborted, later writes with broken_pipe; reading goes on.
  void close();
  // Abort both directions with RST; pending operations fail.
  void reset();

  StreamStats stats() const;

 private:
  void release();
  std::shared_ptr<detail::StreamCore> core_;
};

}  // namespace qm::tunnel::yamux

#pragma once
// The ordered byte stream a session runs over: a TCP socket in tests, the WebSocket frame adapter
// in the tunnel. The session calls `read_some` from its one reader and `write` from its one
// writer, never two of either at once; `close` may come at any time from the session's executor
// and must make pending reads and writes complete promptly.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <span>

#include "corvane/common/error.h"

namespace rerudad::yamux {

class Transport {
 public:
  virtual ~Transport() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // Reads at least one byte into `buffer`; 0 means the peer ended the stream cleanly.
  virtual boost::asio::awaitable<corvane::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;

  // Writes every byte of `buffers`, in order, or fails.
  virtual boost::asio::awaitable<corvane::Result<void>> write(
      std::span<const boost::asio::const_buffer> buffers) = 0;

  // Like write, but `consumable[i]` marks buffers whose bytes the caller will not read again:
  // the transport may change them in place (the WebSocket masks them there instead of copying
  // them). `consumable` is empty or as long as `buffers`.
  virtual boost::asio::awaitable<corvane::Result<void>> write_consuming(
      std::span<const boost::asio::const_buffer> buffers, std::span<const bool> consumable) {
    (void)consumable;
    return write(buffers);
  }

  // Idempotent.
  virtual void close() = 0;
};

}  // namespace rerudad::yamux

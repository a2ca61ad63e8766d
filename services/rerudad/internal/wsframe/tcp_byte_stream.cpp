/*
 * Forwards each stream operation to one asio socket, handing errors back as values.
 */
#include "wsframe/tcp_byte_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace rerudad::wsframe {

namespace asio = boost::asio;
// With `as_tuple` a failed operation yields its error code instead of throwing into the coroutine.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

asio::any_io_executor TcpByteStream::get_executor() { return socket_.get_executor(); }

asio::awaitable<ReadResult> TcpByteStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await socket_.async_read_some(buffer, kUseTuple);
  co_return ReadResult{ec, n};
}

asio::awaitable<boost::system::error_code> TcpByteStream::write(
    std::span<const asio::const_buffer> buffers) {
  // Completes only when all buffers are sent or an error occurs, so the caller's bytes must stay
  // in place until then.
  auto [ec, n] = co_await asio::async_write(socket_, buffers, kUseTuple);
  co_return ec;
}

void TcpByteStream::Close() {
  // Errors are dropped: on a repeated call the socket is already closed and both steps merely
  // fail.
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace rerudad::wsframe

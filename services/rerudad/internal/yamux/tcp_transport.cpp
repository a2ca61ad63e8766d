/*
 * Adapts a connected TCP socket to the Transport interface, turning the socket's error codes into
 * Results so that failed reads and writes come back as values instead of exceptions.
 */
#include "yamux/tcp_transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace rerudad::yamux {
namespace {

namespace asio = boost::asio;

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    // With the error-code overload a failure to set the option does not throw, and the transport
    // works without it.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  asio::awaitable<corvane::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    // Must precede the general error check, because Asio reports an orderly end as an error while
    // Transport expects 0.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return corvane::fail("tcp read: " + ec.message());
    co_return n;
  }

  asio::awaitable<corvane::Result<void>> write(
      std::span<const asio::const_buffer> buffers) override {
    // `async_write` repeats partial writes until every buffer is sent or an error occurs.
    auto [ec, n] =
        co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return corvane::fail("tcp write: " + ec.message());
    co_return corvane::Result<void>{};
  }

  // Closing cancels pending operations, which then complete with an error. Ignoring the error
  // codes makes a second call harmless.
  void close() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Transport> MakeTcpTransport(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}

}  // namespace rerudad::yamux

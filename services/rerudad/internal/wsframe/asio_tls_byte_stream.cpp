/*
 * Adapts asio's TLS stream to ByteStream and hands failures back as values instead of exceptions.
 * Handshake must succeed before read_some or write is used, as it sets up the encryption and
 * checks the peer.
 */
#include "wsframe/asio_tls_byte_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace rerudad::wsframe {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
// as_tuple puts the error code into the awaited result; use_awaitable alone would throw it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

AsioTlsByteStream::AsioTlsByteStream(asio::ip::tcp::socket socket, ssl::context& tls)
    : stream_(std::move(socket), tls) {}

asio::awaitable<corvane::Result<void>> AsioTlsByteStream::Handshake(const std::string& host) {
  boost::system::error_code addr_ec;
  asio::ip::make_address(host, addr_ec);
  // An error from make_address means the host is a name, so it is sent as SNI; a literal address
  // skips the call.
  if (addr_ec && !SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str())) {
    co_return corvane::fail("websocket: tls: cannot set the server name");
  }
  // Both settings must precede the handshake, which is when the peer's certificate is verified.
  stream_.set_verify_mode(ssl::verify_peer);
  stream_.set_verify_callback(ssl::host_name_verification(host));
  auto [ec] = co_await stream_.async_handshake(ssl::stream_base::client, kUseTuple);
  if (ec) co_return corvane::fail("websocket: tls: " + ec.message());
  co_return corvane::Result<void>{};
}

asio::any_io_executor AsioTlsByteStream::get_executor() { return stream_.get_executor(); }

asio::awaitable<ReadResult> AsioTlsByteStream::read_some(asio::mutable_buffer buffer) {
  auto [ec, n] = co_await stream_.async_read_some(buffer, kUseTuple);
  co_return ReadResult{ec, n};
}

asio::awaitable<boost::system::error_code> AsioTlsByteStream::write(
    std::span<const asio::const_buffer> buffers) {
  // async_write finishes once all buffers are written or an error occurs, so the count adds
  // nothing. The caller's memory must stay valid until then.
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kUseTuple);
  co_return ec;
}

void AsioTlsByteStream::Close() {
  boost::system::error_code ignored;
  // Acts on the TCP socket directly, without a TLS closing exchange, so Close need not wait for
  // the peer. Errors, such as from a socket already closed, are dropped.
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

}  // namespace rerudad::wsframe

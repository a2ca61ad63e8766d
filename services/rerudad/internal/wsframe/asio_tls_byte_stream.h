#pragma once
// `AsioTlsByteStream`: a ByteStream over asio's TLS stream on a TCP socket. `Handshake` runs the
// client side with the server name sent (SNI, for a name, not an address) and the peer's chain
// and host name verified; errors read "websocket: tls: <reason>".

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <string>

#include "corvane/common/error.h"
#include "wsframe/byte_stream.h"

namespace rerudad::wsframe {

class AsioTlsByteStream final : public ByteStream {
 public:
  AsioTlsByteStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);

  boost::asio::awaitable<corvane::Result<void>> Handshake(const std::string& host);

  boost::asio::any_io_executor get_executor() override;
  boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  void Close() override;

 private:
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

}  // namespace rerudad::wsframe

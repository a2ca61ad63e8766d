#pragma once
// `TcpByteStream`: a ByteStream over a plain TCP socket. `write` is one gathered send of all
// its buffers (more only if the kernel takes part of them).

#include <boost/asio/ip/tcp.hpp>

#include "wsframe/byte_stream.h"

namespace rerudad::wsframe {

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(boost::asio::ip::tcp::socket socket);

  boost::asio::any_io_executor get_executor() override;
  boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  void Close() override;
  bool SendsInPlace() const override { return true; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace rerudad::wsframe

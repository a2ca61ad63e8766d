#pragma once
// `ByteStream`: the connection under the tunnel's WebSocket, plain TCP or TLS, as an ordered
// byte stream. One reader and one writer at a time, on the stream's executor. `write` sends
// every byte of all its buffers, in order, with as few system calls as the layer allows (one
// scatter/gather send for TCP; many TLS records per send for TLS). `Close` shuts the socket down
// at once; pending reads and writes then complete with an error. Idempotent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

namespace rerudad::wsframe {

struct ReadResult {
  boost::system::error_code ec;  // asio::error::eof when the peer ended the stream cleanly
  std::size_t n = 0;             // bytes read, at least one when `ec` is clear
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual boost::asio::any_io_executor get_executor() = 0;

  // Reads what is available now, up to the size of `buffer`, waiting for at least one byte.
  virtual boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer buffer) = 0;

  virtual boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> buffers) = 0;

  virtual void Close() = 0;

  // Whether write sends the bytes from where the caller has them (a gathered send), so that a
  // payload is best left where it lies; false for a stream that copies them anyway (TLS, into
  // its records), for which one contiguous buffer is cheaper.
  virtual bool SendsInPlace() const { return false; }
};

}  // namespace rerudad::wsframe

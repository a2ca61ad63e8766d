#pragma once
// `TcpByteStream`: a ByteStream over a plain TCP socket. `write` is one gathered send of all
// its buffers (more only if the kernel takes part of them).
//
// With `Sending::kAhead`, a thread of the stream's own ("rr-ws-send") does the sending, so that
// the caller's thread goes on receiving while the kernel does the send's work (on loopback that
// includes delivering the bytes to the peer). `write` copies its bytes into the thread's queue
// and completes at once while less than kAheadBytes wait there, and otherwise once that much
// has gone out; bytes leave in the order written. A send that fails makes every later write
// fail with its error. `Close` ends pending reads and a write waiting for room at once, and the
// thread still sends what earlier writes queued, for at most kFlushTime, before it shuts the
// socket down; destroying the stream does the same. Reads stay on the caller's executor.
// Without a thread to be had, sends stay in line.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "wsframe/byte_stream.h"

namespace rerudad::wsframe {

class TcpByteStream final : public ByteStream {
 public:
  enum class Sending { kInLine, kAhead };
  static constexpr std::size_t kAheadBytes = 256 * 1024;
  static constexpr std::chrono::seconds kFlushTime{1};

  explicit TcpByteStream(boost::asio::ip::tcp::socket socket, Sending sending = Sending::kInLine);
  ~TcpByteStream() override;

  boost::asio::any_io_executor get_executor() override;
  boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  void Close() override;
  bool SendsInPlace() const override { return true; }

  // Whether a thread of the stream's own sends.
  bool SendsAhead() const { return sender_ != nullptr; }

 private:
  class Sender;
  boost::asio::awaitable<void> waitForRoom();

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<Sender> sender_;
};

}  // namespace rerudad::wsframe

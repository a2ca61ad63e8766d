#pragma once
// `TlsByteStream`: a `ByteStream` over TLS on a connected TCP socket, with OpenSSL driven by
// hand over buffers of our own (see TlsBuffers), so that one system call carries many records:
// `write` encrypts all its buffers into 16 KiB records and hands the lot to the socket at once
// (in 1 MiB slices when larger); `read_some` receives a large chunk and decrypts as much as fits
// in the caller's buffer.
//
// `Handshake` verifies the peer against the context's trust (verify_peer) and `host`, as a name
// (also sent as SNI) or as an IP address; its failures, like those of reads and writes, are
// error codes as asio's ssl::stream gives them (asio.ssl category from OpenSSL's error queue,
// asio::error::eof after the peer's close_notify, ssl::error::stream_truncated when the socket
// ends without one). Bytes the reader makes OpenSSL produce (alerts, such as the one refusing
// a renegotiation; OpenSSL answers a key update with the next write) join the writer's queue;
// the socket never has two writes outstanding. Everything, `Close` included, runs on the
// socket's executor.

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wsframe/byte_stream.h"
#include "wsframe/tls_buffers.h"
#include "yamux/signal.h"

namespace rerudad::wsframe {

class TlsByteStream final : public ByteStream {
 public:
  struct Options {
    // While the handshake runs, set to a call that aborts it (the stream's Close), and emptied
    // when it ends, so a dial's deadline can stop it.
    std::function<void()>* abort = nullptr;
    std::size_t receive_chunk = 64 * 1024;  // bytes asked of the socket per receive
  };

  using HandshakeResult = std::expected<std::unique_ptr<TlsByteStream>, boost::system::error_code>;

  static boost::asio::awaitable<HandshakeResult> Handshake(boost::asio::ip::tcp::socket socket,
                                                           boost::asio::ssl::context& context,
                                                           const std::string& host,
                                                           Options options);
  static boost::asio::awaitable<HandshakeResult> Handshake(boost::asio::ip::tcp::socket socket,
                                                           boost::asio::ssl::context& context,
                                                           const std::string& host) {
    return Handshake(std::move(socket), context, host, Options{});
  }

  ~TlsByteStream() override;

  boost::asio::any_io_executor get_executor() override { return socket_.get_executor(); }
  boost::asio::awaitable<ReadResult> read_some(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  void Close() override;

  SSL* native_handle() { return ssl_; }

 private:
  TlsByteStream(boost::asio::ip::tcp::socket socket, SSL* ssl, std::size_t receive_chunk);

  boost::system::error_code Configure(const std::string& host);
  boost::asio::awaitable<boost::system::error_code> RunHandshake();
  // Everything OpenSSL has produced so far, on the socket (or the error that stopped it).
  boost::asio::awaitable<boost::system::error_code> Flush();
  boost::asio::awaitable<boost::system::error_code> SendAll(boost::asio::const_buffer bytes);
  // One receive from the socket into the buffers.
  boost::asio::awaitable<boost::system::error_code> Receive();
  // Encrypts a first part of `data` into records of 16 KiB, gathering small pieces into full
  // records first (the rest of a record waits in `staged_`); returns how much it took. A
  // failure is kept in `send_error_`.
  std::size_t Encrypt(const std::uint8_t* data, std::size_t size);
  void EncryptRaw(const std::uint8_t* data, std::size_t size);
  boost::system::error_code ErrorOf(int ret);

  boost::asio::ip::tcp::socket socket_;
  TlsBuffers buffers_;
  SSL* ssl_;
  std::vector<std::uint8_t> staged_;     // plaintext waiting to fill a record
  std::vector<std::uint8_t> in_flight_;  // ciphertext the socket is sending now
  std::uint64_t sent_ = 0;               // ciphertext bytes on the socket so far
  bool sending_ = false;
  yamux::detail::Signal send_done_;
  boost::system::error_code send_error_;  // the first failed send; every later write fails too
  boost::system::error_code read_error_;  // the end of the stream or a failure, kept
  bool drained_ = false;                  // the last receive took all the socket had
  bool closed_ = false;
};

}  // namespace rerudad::wsframe

#pragma once
// `wsConn`: a WebSocket connection (plain or TLS) after sign-in, offered to the multiplexer as a
// byte stream. Every binary message carries whole yamux frames only, at most 65536 bytes; each
// message is checked with tunnelproto's CheckMessage in both directions, and a text message or
// a broken frame fails the connection with a protocol error. `Cause` keeps the first error met
// in either direction, so a peer's close message and its reason survive later failures.
//
// read_some and write follow the yamux::Transport rules (one reader, one writer, on the
// connection's executor); close writes a close message (1000 "normal", given at most 1 s) and
// then closes the socket. Cause and PeerCloseReason may be called from any thread.

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wsframe/frame_packer.h"
#include "yamux/transport.h"

namespace rerudad::wsframe {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

namespace detail {
class Socket;
}

class wsConn final : public yamux::Transport {
 public:
  explicit wsConn(std::shared_ptr<detail::Socket> socket);
  ~wsConn() override;

  boost::asio::any_io_executor get_executor() override;
  boost::asio::awaitable<corvane::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override;
  // Bytes that end inside a frame are kept until the rest arrives and count as written.
  boost::asio::awaitable<corvane::Result<void>> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  void close() override;

  // The first error recorded in either direction, if any.
  std::optional<corvane::Error> Cause() const;
  // The reason text of the peer's close message, when that is the recorded first error.
  std::optional<std::string> PeerCloseReason() const;

 private:
  corvane::Error fail(corvane::Error error, std::optional<std::string> close_reason = {});
  boost::asio::awaitable<corvane::Result<void>> send(std::span<const std::uint8_t> message);

  std::shared_ptr<detail::Socket> socket_;
  boost::beast::flat_buffer pending_;  // the unread rest of the last message
  FramePacker partial_;

  mutable std::mutex mu_;
  std::optional<corvane::Error> err_;
  std::optional<std::string> close_reason_;
};

// Wraps a WebSocket whose sign-in is done; the message limit is set to 65536 bytes.
std::unique_ptr<wsConn> newWSConn(PlainWebSocket ws);
std::unique_ptr<wsConn> newWSConn(TlsWebSocket ws);

}  // namespace rerudad::wsframe

#pragma once
// `wsConn`: the tunnel's WebSocket after sign-in, offered to the multiplexer as a byte stream.
// Every binary message carries whole yamux frames only, at most 65536 bytes; each message is
// checked with tunnelproto's CheckMessage in both directions, and a text message or a broken
// frame fails the connection with a protocol error. `Cause` keeps the first error met in either
// direction, so a peer's close message and its reason survive later failures.
//
// read_some and write follow the yamux::Transport rules (one reader, one writer, on the
// connection's executor). A received message is handed out from the WebSocket's receive buffer;
// all messages of one write go out in one send. close writes a close message (1000 "normal",
// given at most 1 s) and then closes the socket. Cause and PeerCloseReason may be called from
// any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wsframe/frame_packer.h"
#include "wsframe/ws_client.h"
#include "yamux/transport.h"

namespace rerudad::wsframe {

namespace detail {
// One whole yamux frame among the buffers given to write.
struct FrameRef {
  const boost::asio::const_buffer* header;
  const boost::asio::const_buffer* payload;  // null for a frame without one
  std::size_t size;
};
}  // namespace detail

class wsConn final : public yamux::Transport {
 public:
  explicit wsConn(std::shared_ptr<WsClient> ws);
  ~wsConn() override;

  boost::asio::any_io_executor get_executor() override;
  boost::asio::awaitable<corvane::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override;
  // Bytes that end inside a frame are kept until the rest arrives and count as written.
  boost::asio::awaitable<corvane::Result<void>> write(
      std::span<const boost::asio::const_buffer> buffers) override;
  // Consumable DATA payloads are masked where they lie and sent from there, uncopied, when the
  // WebSocket's stream sends in place (plain TCP); over TLS they are copied as by write.
  boost::asio::awaitable<corvane::Result<void>> write_consuming(
      std::span<const boost::asio::const_buffer> buffers,
      std::span<const bool> consumable) override;
  void close() override;

  // The first error recorded in either direction, if any.
  std::optional<corvane::Error> Cause() const;
  // The reason text of the peer's close message, when that is the recorded first error.
  std::optional<std::string> PeerCloseReason() const;

 private:
  corvane::Error fail(corvane::Error error, std::optional<std::string> close_reason = {});

  std::shared_ptr<WsClient> ws_;
  std::span<const std::uint8_t> pending_;  // the unread rest of the last message, in ws_'s buffer
  FramePacker partial_;
  std::vector<detail::FrameRef> frames_;  // reused by write

  mutable std::mutex mu_;
  std::optional<corvane::Error> err_;
  std::optional<std::string> close_reason_;
};

// Wraps a WebSocket whose sign-in is done; messages up to 65536 bytes are accepted.
std::unique_ptr<wsConn> newWSConn(std::shared_ptr<WsClient> ws);

}  // namespace rerudad::wsframe

#pragma once
// `WsClient`: the client end of a WebSocket after the opening handshake, over a ByteStream.
//
// Reading: one large receive buffer, filled by read_some so that one receive can pick up many
// messages; frames are parsed in place and an unfragmented message is handed out from that
// buffer (fragments are assembled into a message buffer). Pings are answered with a pong of the
// same payload, pongs are ignored, a close from the peer is answered and ends reading.
// Writing: all messages of one Write are framed, masked and sent with one ByteStream::write,
// within 45 s (the socket is closed when that passes). Control frames go between writes, never
// inside one.
//
// One reader and one writer at a time, on the stream's executor; Close and CloseNow on it too.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "wsframe/byte_stream.h"
#include "wsframe/ws_codec.h"
#include "yamux/signal.h"

namespace rerudad::wsframe {

inline constexpr std::size_t kReceiveBuffer = 128 * 1024;

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  // `already_read`: bytes that arrived with the handshake's answer.
  WsClient(std::unique_ptr<ByteStream> stream, std::span<const std::uint8_t> already_read);
  ~WsClient();

  boost::asio::any_io_executor get_executor() { return stream_->get_executor(); }

  struct Message {
    Opcode opcode = Opcode::kBinary;  // kText or kBinary
    std::span<const std::uint8_t> payload;
  };

  // The next whole data message of at most `limit` bytes, valid until the next Read. Errors:
  // "websocket: closed by the peer (<code>[ <reason>])" (PeerCloseReason is then set), after
  // Close "websocket: the connection was closed", "websocket: message too big", a framing
  // error, or "websocket: <transport error>".
  boost::asio::awaitable<corvane::Result<Message>> Read(std::size_t limit);

  // Sends each of `messages` as one unfragmented message of `opcode`, in one write.
  boost::asio::awaitable<corvane::Result<void>> Write(
      Opcode opcode, std::span<const std::span<const std::uint8_t>> messages);

  // The same in steps, so a caller can copy its bytes straight into the send buffer: AddMessage
  // frames a message of `size` bytes and returns the room for its payload, to be filled before
  // the next AddMessage; SendBatch masks and sends all messages added since the last one.
  std::span<std::uint8_t> AddMessage(Opcode opcode, std::size_t size);
  // Or in pieces, so a payload can also go out from where it lies: BeginMessage frames a message
  // of `size` bytes, then AppendCopy and AppendInPlace give its payload, in order, to exactly
  // `size` bytes. AppendInPlace's bytes are masked where they lie and sent from there with one
  // gathering write: the caller must keep them until SendBatch ends and never read them again.
  void BeginMessage(Opcode opcode, std::size_t size);
  void AppendCopy(std::span<const std::uint8_t> bytes);
  void AppendInPlace(std::span<std::uint8_t> bytes);
  // Whether AppendInPlace saves a copy on this connection (not over TLS, which copies anyway).
  bool SendsInPlace() const { return stream_->SendsInPlace(); }
  boost::asio::awaitable<corvane::Result<void>> SendBatch();
  // Forgets the messages added since the last SendBatch.
  void DropBatch();

  // Sends a close message (1000 "normal"), waits for the peer's answer, then closes the socket;
  // all within 1 s. Idempotent.
  void Close();
  // Closes the socket at once: pending reads and writes fail.
  void CloseNow();

  bool Closing() const { return closing_; }
  // The reason text of the peer's close message, once one was read.
  const std::optional<std::string>& PeerCloseReason() const { return peer_close_reason_; }

 private:
  boost::asio::awaitable<corvane::Result<Message>> readMessage(std::size_t limit);
  boost::asio::awaitable<boost::system::error_code> fill(std::size_t need);
  boost::asio::awaitable<corvane::Result<void>> onControl(const FrameHeader& h,
                                                          std::span<std::uint8_t> payload);
  void queueControl(Opcode opcode, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<boost::system::error_code> send(
      std::span<const boost::asio::const_buffer> extra);
  boost::asio::awaitable<void> closeHandshake();

  std::unique_ptr<ByteStream> stream_;

  // Reader: received bytes are rbuf_[begin_, end_).
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> message_;  // a fragmented message being assembled
  bool assembling_ = false;
  Opcode assembling_opcode_ = Opcode::kBinary;
  bool reading_ = false;
  bool peer_closed_ = false;
  std::optional<std::string> peer_close_reason_;
  yamux::detail::Signal read_ended_;

  // Writer.
  MaskKeys keys_;
  // The batch being built or sent; raw, so that room for payloads is not zeroed first.
  std::unique_ptr<std::uint8_t[]> send_;
  std::size_t send_size_ = 0;
  std::size_t send_capacity_ = 0;
  // The batch in wire order: runs of send_ (frame headers, copied payloads) and payloads that
  // stay where the caller has them. Offsets, not pointers, into send_, which may grow.
  struct Piece {
    std::uint8_t* outside;  // null: send_[at, at + size)
    std::size_t at, size;
    bool mask;
    std::uint32_t key;
    std::size_t position;  // of the piece's first byte within its message's payload
  };
  std::uint8_t* reserve(std::size_t n);  // room for n more bytes at send_size_
  std::vector<Piece> pieces_;
  std::vector<boost::asio::const_buffer> gather_;  // reused by SendBatch
  std::uint32_t key_ = 0;                          // of the message being added
  std::size_t position_ = 0;
  std::vector<std::uint8_t> control_;    // control frames waiting for the writer
  std::vector<std::uint8_t> in_flight_;  // control frames being sent
  bool writing_ = false;
  yamux::detail::Signal write_idle_;
  // The write deadline: armed at most once per deadline while writes follow each other.
  void armWriteWatchdog(std::chrono::steady_clock::time_point deadline);
  void onWriteWatchdog();
  boost::asio::steady_timer write_timer_;
  bool write_watchdog_armed_ = false;
  std::chrono::steady_clock::time_point write_started_;

  bool closing_ = false;     // Close was called
  bool close_sent_ = false;  // no data may follow
  bool closed_ = false;      // the socket is closed
};

}  // namespace rerudad::wsframe

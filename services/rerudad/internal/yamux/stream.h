#pragma once
// One multiplexed stream. Streams come from Session::open and Session::accept.
//
// Use from coroutines on the session's executor only. At most one read_some and one write (or
// CloseWrite) may be pending at a time. Every wait ends when the stream is reset, the session
// closes or the read deadline passes; failures carry the texts of yamux/errors.h.
// A stream stays in its session until both sides have half-closed or one has reset it, so end
// every stream with CloseWrite or reset (the close time-out resets a half-closed one whose
// peer never answers).

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "corvane/common/error.h"
#include "yamux/signal.h"

namespace rerudad::yamux {

class Session;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr std::size_t kFirstBufferBytes = 4096;

  std::uint32_t Id() const { return id_; }

  // Bytes the receive buffer holds room for now (0 before any data came).
  std::size_t BufferCapacity() const { return capacity_; }

  // Reads at least one byte; 0 means the peer half-closed and everything it sent has been read
  // (or `buffer` is empty). Consuming data is what re-opens the peer's window.
  boost::asio::awaitable<corvane::Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer);

  // What `Lend` hands a writer on another thread: `size` received bytes, in order, in one or two
  // spans of the receive buffer (two when it wraps). `keep` holds that memory even if the stream
  // ends or its buffer grows meanwhile, so the spans stay valid until the lend is dropped.
  struct Lent {
    std::shared_ptr<const std::uint8_t[]> keep;
    std::array<boost::asio::const_buffer, 2> spans;
    std::size_t size = 0;
  };

  // Like read_some, but lends everything buffered instead of copying it out; size 0 means the
  // peer half-closed and everything it sent has been consumed. The bytes stay buffered, and the
  // peer's window closed over them, until `Consume`. One lend at a time, and no read_some while
  // one is out.
  boost::asio::awaitable<corvane::Result<Lent>> Lend();

  // Ends the lend: its first `n` bytes (at most its size) are consumed, the rest stay buffered.
  void Consume(std::size_t n);

  // Sends all of `data`, waiting while the peer's window is 0. Fails with "stream closed" after
  // CloseWrite, "stream reset" after a reset, "session shutdown" when the session ends.
  boost::asio::awaitable<corvane::Result<void>> Write(boost::asio::const_buffer data);

  // Write for a caller that gives up `data`'s bytes: the transport may change them as it sends
  // them (the WebSocket masks them in place instead of copying them), so they must not be read
  // again, whether the write succeeds or fails.
  boost::asio::awaitable<corvane::Result<void>> WriteConsuming(boost::asio::mutable_buffer data);

  // Half-close: sends FIN; reading goes on until the peer's FIN. Repeating it is harmless.
  boost::asio::awaitable<corvane::Result<void>> CloseWrite();

  // Abandons the stream in both directions and tells the peer (RST).
  void Reset();

  // A read pending at or after `deadline` fails with "i/o deadline reached"; max() clears it.
  void SetReadDeadline(TimePoint deadline);

  struct Key {
   private:
    friend class Session;
    Key() = default;
  };
  enum class Phase { kSynSent, kSynReceived, kEstablished };
  Stream(Key, std::shared_ptr<Session> session, std::uint32_t id, Phase phase);
  ~Stream();

 private:
  friend class Session;

  std::optional<corvane::Error> writeBlocker() const;
  boost::asio::awaitable<corvane::Result<void>> write(const std::uint8_t* p, std::size_t left,
                                                      bool consumable);
  std::span<std::uint8_t> writable();
  void commit(std::size_t n);
  std::size_t take(std::span<std::uint8_t> out);
  void setCapacity(std::size_t capacity);
  void shrinkIfEmpty();
  void maybeSendWindowUpdate();
  void processFlags(std::uint16_t flags);
  void markReset(corvane::Error why, bool tell_peer);
  void finishIfDone();
  void notifyAll();
  boost::asio::awaitable<void> watchOpen(TimePoint deadline);
  boost::asio::awaitable<void> watchClose(TimePoint deadline);

  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  Phase phase_;
  bool fin_sent_ = false;
  bool fin_received_ = false;
  bool reset_ = false;
  bool forgotten_ = false;
  corvane::Error reset_error_;

  // Received bytes not yet read: a ring that starts at kFirstBufferBytes on first data and
  // doubles while it is full, up to the stream window. Growing copies into a new ring; a lent
  // old one lives on in its Lent until the borrower drops it. While the session is short of
  // buffer memory, an emptied ring larger than the short window is freed.
  std::shared_ptr<std::uint8_t[]> ring_;
  std::size_t capacity_ = 0;
  std::size_t max_capacity_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool lent_ = false;
  bool filling_ = false;  // the session reads from the transport straight into the ring

  std::uint32_t recv_window_;
  std::uint64_t send_window_;
  TimePoint read_deadline_ = TimePoint::max();

  detail::Signal read_signal_;
  detail::Signal write_signal_;
  detail::Signal state_signal_;
};

}  // namespace rerudad::yamux

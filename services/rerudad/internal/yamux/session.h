#pragma once
// A yamux session (framing version 0) over a Transport, in the client or the server role.
//
// `Start` launches the session's reader, writer and keep-alive on the transport's executor.
// Every member must be called from that executor (post to `executor()` from elsewhere); the
// executor must run one handler at a time (a one-thread io_context or a strand).
// Failures carry the texts of yamux/errors.h: operations on an ended session fail with
// "session shutdown", and `close_reason` tells why it ended. A peer that breaks the protocol
// gets a GO_AWAY with the protocol-error code and the session ends.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "corvane/common/error.h"
#include "yamux/config.h"
#include "yamux/errors.h"
#include "yamux/frame.h"
#include "yamux/signal.h"
#include "yamux/stream.h"
#include "yamux/transport.h"

namespace rerudad::yamux {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Fails only on a bad `config`.
  static corvane::Result<std::shared_ptr<Session>> Start(std::unique_ptr<Transport> transport,
                                                         Role role, Config config);

  // Opens a stream at once (its SYN goes out ahead of its first data); fails when the session
  // ended, the peer sent GO_AWAY or the ids ran out. An unacknowledged SYN resets the stream
  // after the open time-out.
  boost::asio::awaitable<corvane::Result<std::shared_ptr<Stream>>> Open();

  // Waits for the next stream the peer opens and acknowledges it.
  boost::asio::awaitable<corvane::Result<std::shared_ptr<Stream>>> Accept();

  // Round trip of one PING; fails with "i/o deadline reached" after the write time-out.
  boost::asio::awaitable<corvane::Result<std::chrono::nanoseconds>> Ping();

  // Sends GO_AWAY with `code` and refuses the peer's new streams from then on. For the normal
  // code the session goes on; for the error codes it closes once the frame is out.
  boost::asio::awaitable<corvane::Result<void>> GoAway(GoAwayCode code = GoAwayCode::kNormal);

  // Ends the session now: the transport is closed and every wait ends. Idempotent.
  void Close();

  // Returns once the session has ended.
  boost::asio::awaitable<void> WaitClosed();

  bool IsClosed() const { return closed_; }
  // Whether the peer sent GO_AWAY with the normal code (it opens no new streams).
  bool RemoteGoAway() const { return remote_go_away_; }
  // Why the session ended ("session shutdown" after close()); empty while it runs.
  std::optional<corvane::Error> CloseReason() const;
  std::size_t NumStreams() const { return streams_.size(); }
  boost::asio::any_io_executor Executor() const { return executor_; }

  struct Key {
   private:
    friend class Session;
    Key() = default;
  };
  Session(Key, std::unique_ptr<Transport> transport, Role role, Config config);
  ~Session();

 private:
  friend class Stream;

  struct SendWait {
    bool done = false;
    corvane::Result<void> result;
    detail::Signal signal;
  };
  struct Outgoing {
    HeaderBytes header;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    SendWait* wait = nullptr;
    bool consumable = false;  // the writer may change `data` in place (Stream::WriteConsuming)
  };
  struct PingWait {
    bool answered = false;
    detail::Signal signal;
  };

  void enqueue(const Header& header, const std::uint8_t* data, std::size_t size, SendWait* wait,
               bool urgent = false, bool consumable = false);
  void sendControl(FrameType type, std::uint16_t flags, std::uint32_t stream_id,
                   std::uint32_t value) {
    enqueue(MakeHeader(type, flags, stream_id, value), nullptr, 0, nullptr);
  }
  static boost::asio::awaitable<corvane::Result<void>> waitSent(SendWait& wait);
  void closeWith(corvane::Error reason);
  // Streams in `streams_` that the peer opened.
  std::size_t incomingStreams() const;
  void forget(std::uint32_t id);

  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> keepaliveLoop();
  boost::asio::awaitable<corvane::Result<void>> readFrames();
  // Reads until `need` bytes are buffered; `exact`: no more than that.
  boost::asio::awaitable<corvane::Result<void>> fill(std::size_t need, bool exact = false);
  boost::asio::awaitable<corvane::Result<void>> handleStreamFrame(const Header& header);
  boost::asio::awaitable<corvane::Result<void>> discard(std::size_t n);
  boost::asio::awaitable<void> endForProtocolError(corvane::Error error);
  corvane::Result<void> handlePing(const Header& header);
  corvane::Result<void> handleGoAway(const Header& header);

  std::unique_ptr<Transport> transport_;
  boost::asio::any_io_executor executor_;
  Role role_;
  Config config_;

  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint64_t next_stream_id_;
  std::deque<std::shared_ptr<Stream>> accept_queue_;
  detail::Signal accept_signal_;

  bool closed_ = false;
  std::optional<corvane::Error> close_reason_;
  detail::Signal closed_signal_;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;

  std::deque<Outgoing> queue_;
  detail::Signal writer_signal_;
  // The write time-out: armed at most once per time-out while writes follow each other.
  void armWriteWatchdog(std::chrono::steady_clock::time_point deadline);
  void onWriteWatchdog();
  boost::asio::steady_timer write_timer_;
  bool write_watchdog_armed_ = false;
  bool writing_ = false;  // a batch is with the transport
  std::chrono::steady_clock::time_point write_started_;

  std::unordered_map<std::uint32_t, PingWait*> pings_;
  std::uint32_t next_ping_id_ = 0;

  // Bytes of the streams' receive buffers; streams may end on another thread.
  std::atomic<std::size_t> stream_buffer_bytes_{0};
  bool shortOfBuffers() const {
    return config_.StreamBufferBudget > 0 &&
           stream_buffer_bytes_.load(std::memory_order_relaxed) > config_.StreamBufferBudget;
  }

  std::vector<std::uint8_t> rbuf_;
  std::size_t rbegin_ = 0;
  std::size_t rend_ = 0;
  bool header_only_ =
      false;  // the frame being read has a large payload: read the next header alone
};

}  // namespace rerudad::yamux

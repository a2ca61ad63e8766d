/*
 * Runs one multiplexed connection with a reader that parses incoming frames, a writer that drains
 * a queue of outgoing ones in batches, and an optional keep-alive that pings. The other operations
 * queue frames and wait on signals, so the write loop is the one place that writes to the
 * transport. Every ending goes through closeWith, which acts once, records the reason and wakes
 * the waiters, and each loop then sees closed_ and leaves. No locks guard the shared state: it
 * relies on handlers running one at a time, so it can change under a coroutine only across a
 * co_await.
 */
#include "yamux/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

namespace rerudad::yamux {
namespace {

namespace asio = boost::asio;
using corvane::Error;
using corvane::Result;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferSize = 64 * 1024;
constexpr std::size_t kBatchFrames = 32;  // two buffers a frame stays within one writev
constexpr std::size_t kBatchBytes = 1 << 20;
// The id counter is 64 bits wide so that it can step past this limit instead of wrapping: after id
// 0xFFFFFFFF a client's counter holds 0x100000001, and Open refuses from then on.
constexpr std::uint64_t kLastStreamId = 0xFFFFFFFFu;
// After a DATA payload this large the next header is read on its own, so that the payload after
// it can go straight into its stream (below this, one read of many small frames is cheaper).
constexpr std::size_t kLargePayload = 4096;

// Errors made here carry kErrProtocol, which is what readLoop tests to decide whether the peer is
// sent a GO_AWAY before the session closes.
std::unexpected<Error> violation(std::string detail) {
  return std::unexpected(MakeError(kErrProtocol, detail));
}

}  // namespace

Result<std::shared_ptr<Session>> Session::Start(std::unique_ptr<Transport> transport, Role role,
                                                Config config) {
  if (auto ok = Validate(config); !ok) return std::unexpected(ok.error());
  // The constructor is public so that make_shared can reach it, but it takes a Key that only
  // Session can create. The session must be owned by a shared_ptr before the loops run, since they
  // call shared_from_this.
  auto session = std::make_shared<Session>(Key{}, std::move(transport), role, config);
  asio::co_spawn(session->executor_, session->readLoop(), asio::detached);
  asio::co_spawn(session->executor_, session->writeLoop(), asio::detached);
  if (config.EnableKeepalive) {
    asio::co_spawn(session->executor_, session->keepaliveLoop(), asio::detached);
  }
  return session;
}

// The initializers read transport_ and executor_, not the moved-from parameter, which works
// because the class declares those members in that order. The client numbers its streams 1, 3, 5
// and the server 2, 4, 6, so the two sides cannot pick the same id.
Session::Session(Key, std::unique_ptr<Transport> transport, Role role, Config config)
    : transport_(std::move(transport)),
      executor_(transport_->get_executor()),
      role_(role),
      config_(config),
      next_stream_id_(role == Role::kClient ? 1 : 2),
      write_timer_(executor_),
      rbuf_(kReadBufferSize) {}

Session::~Session() = default;

std::optional<Error> Session::CloseReason() const { return close_reason_; }

void Session::Close() { closeWith(MakeError(kErrSessionShutdown)); }

// The first reason wins and later calls do nothing, so callers need not check closed_ first. The
// flag and the reason are set before anything is woken, because waiters test closed_ again when
// they resume.
void Session::closeWith(Error reason) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  transport_->close();
  write_timer_.cancel();
  writer_signal_.notify_all();
  accept_signal_.notify_all();
  closed_signal_.notify_all();
  // The entries point into suspended Ping calls. They are only signalled here; each Ping removes
  // its own entry on the way out.
  for (auto& [id, wait] : pings_) wait->signal.notify_all();
  // Streams keep the session alive; dropping them here breaks that cycle.
  auto streams = std::move(streams_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly. The loop below walks
  // the local map, which a call to forget cannot disturb because that erases from streams_.
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->forgotten_ = true;
    stream->notifyAll();
  }
  // Accept looks at this queue before it looks at closed_, so streams left here would still be
  // handed out after the end.
  accept_queue_.clear();
}

asio::awaitable<void> Session::WaitClosed() {
  auto self = shared_from_this();
  while (!closed_) co_await closed_signal_.wait();
}

void Session::forget(std::uint32_t id) { streams_.erase(id); }

// Counts by id parity, as no separate counter is kept: on a server holding streams 1, 2 and 3 the
// result is 2. The walk covers all streams.
std::size_t Session::incomingStreams() const {
  const bool peer_parity_odd = role_ == Role::kServer;
  std::size_t n = 0;
  for (const auto& [id, stream] : streams_) n += (id % 2 == 1) == peer_parity_odd;
  return n;
}

// --- sending -------------------------------------------------------------------------------

void Session::enqueue(const Header& header, const std::uint8_t* data, std::size_t size,
                      SendWait* wait, bool urgent, bool consumable) {
  // Once the session is closed the write loop stops draining the queue, so a waiter is completed
  // on the spot; otherwise waitSent would not return. A frame without a waiter is dropped
  // silently.
  if (closed_) {
    if (wait) {
      wait->done = true;
      wait->result = std::unexpected(MakeError(kErrSessionShutdown));
      wait->signal.notify_all();
    }
    return;
  }
  // Only the pointer to the payload is stored, so the caller must keep the bytes alive until its
  // SendWait is done.
  Outgoing out{EncodeHeader(header), data, size, wait, consumable};
  // An urgent frame overtakes what is still queued, but not the batch the writer has already
  // taken.
  if (urgent) {
    queue_.push_front(out);
  } else {
    queue_.push_back(out);
  }
  writer_signal_.notify_all();
}

// The writer reports through a raw pointer to the SendWait, so the caller's frame must stay alive
// until done is set. The result is there even when the session closed meanwhile, because the
// writer completes every queued wait before it ends.
asio::awaitable<Result<void>> Session::waitSent(SendWait& wait) {
  while (!wait.done) co_await wait.signal.wait();
  co_return wait.result;
}

asio::awaitable<void> Session::writeLoop() {
  // Holding a shared_ptr keeps the session alive for as long as the loop runs.
  auto self = shared_from_this();
  std::vector<Outgoing> batch;
  std::vector<asio::const_buffer> buffers;
  // Alongside `buffers`: which of them the transport may change in place.
  auto consumable = std::make_unique<bool[]>(2 * kBatchFrames);
  batch.reserve(kBatchFrames);
  buffers.reserve(2 * kBatchFrames);
  while (true) {
    while (queue_.empty() && !closed_) co_await writer_signal_.wait();
    if (closed_) break;
    batch.clear();
    buffers.clear();
    std::size_t bytes = 0;
    // The byte limit is tested before a frame is added, so a batch may pass it by one frame: two
    // payloads of 700,000 bytes go out together, as the first leaves the sum below 1,048,576. It
    // also means a frame of any size gets its turn.
    while (!queue_.empty() && batch.size() < kBatchFrames && bytes < kBatchBytes) {
      bytes += kHeaderSize + queue_.front().size;
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    bool any_consumable = false;
    for (const auto& out : batch) {
      // The mark is written at buffers.size(), the slot the next emplace_back fills, so it must
      // come first. A frame with a consumable payload followed by a bare header gives false, true,
      // false. The buffers point into batch, which stays unchanged until the write has ended.
      consumable[buffers.size()] = false;
      buffers.emplace_back(out.header.data(), out.header.size());
      if (out.size > 0) {
        consumable[buffers.size()] = out.consumable;
        any_consumable |= out.consumable;
        buffers.emplace_back(out.data, out.size);
      }
    }
    write_started_ = Clock::now();
    writing_ = true;
    if (!write_watchdog_armed_) armWriteWatchdog(write_started_ + config_.ConnectionWriteTimeout);
    // No co_await inside ?: here: GCC 12 miscompiles it (a bad free of the result).
    std::span<const bool> marks;
    if (any_consumable) marks = std::span<const bool>(consumable.get(), buffers.size());
    auto written = co_await transport_->write_consuming(buffers, marks);
    writing_ = false;
    // When closeWith ended the write by closing the transport, the transport's own error would
    // hide the cause. Waiters get the write time-out if that was the reason, and a plain shutdown
    // otherwise.
    if (!written && closed_ && close_reason_) {
      written = std::unexpected(
          Is(*close_reason_, kErrWriteTimeout) ? *close_reason_ : MakeError(kErrSessionShutdown));
    }
    // The batch shares one outcome, so a failed write fails each waiting frame in it, even one
    // whose bytes may have left already.
    for (auto& out : batch) {
      if (!out.wait) continue;
      out.wait->done = true;
      out.wait->result = written;
      out.wait->signal.notify_all();
    }
    if (!written) {
      closeWith(written.error());
      break;
    }
  }
  // Frames that were never taken still have callers waiting on them. The loop above is left only
  // once closed_ is set, and enqueue adds nothing after that, so one pass is enough.
  for (auto& out : queue_) {
    if (!out.wait) continue;
    out.wait->done = true;
    out.wait->result = std::unexpected(MakeError(kErrSessionShutdown));
    out.wait->signal.notify_all();
  }
  queue_.clear();
}

// Re-arming a timer for every batch costs a timer-queue update (and often a timerfd_settime)
// per batch; instead one timer stays armed while writes follow each other and, when it fires,
// checks the write in flight against its own start.
void Session::armWriteWatchdog(Clock::time_point deadline) {
  write_watchdog_armed_ = true;
  write_timer_.expires_at(deadline);
  // The handler holds a weak pointer so that an armed timer does not prolong the session's life. A
  // cancelled wait arrives with an error and is ignored.
  write_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->onWriteWatchdog();
  });
}

// With a time-out of 10 s, a timer armed at 0 s fires at 10 s; if the batch in flight began at 7
// s, its deadline is 17 s and the timer is armed again for that. With no write in flight it stays
// off until writeLoop arms it for the next batch.
void Session::onWriteWatchdog() {
  write_watchdog_armed_ = false;
  if (closed_ || !writing_) return;
  const auto deadline = write_started_ + config_.ConnectionWriteTimeout;
  if (Clock::now() >= deadline) {
    closeWith(MakeError(kErrWriteTimeout));
  } else {
    armWriteWatchdog(deadline);
  }
}

// --- public operations ---------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::Open() {
  auto self = shared_from_this();
  if (closed_) co_return std::unexpected(MakeError(kErrSessionShutdown));
  if (remote_go_away_) co_return std::unexpected(MakeError(kErrRemoteGoAway));
  if (next_stream_id_ > kLastStreamId) co_return std::unexpected(MakeError(kErrStreamsExhausted));
  auto id = static_cast<std::uint32_t>(next_stream_id_);
  next_stream_id_ += 2;
  auto stream = std::make_shared<Stream>(Stream::Key{}, self, id, Stream::Phase::kSynSent);
  streams_.emplace(id, stream);
  // The SYN travels on a window update that raises the stream's window from the initial size to
  // the configured one: for 1 MiB that is 1,048,576 - 262,144 = 786,432. Validate refuses smaller
  // windows, so the subtraction cannot go below zero.
  sendControl(FrameType::kWindowUpdate, flag::kSyn, id,
              config_.MaxStreamWindow - kInitialStreamWindow);
  // A time-out of zero leaves the open unwatched.
  if (config_.StreamOpenTimeout.count() > 0) {
    asio::co_spawn(executor_, stream->watchOpen(Clock::now() + config_.StreamOpenTimeout),
                   asio::detached);
  }
  co_return stream;
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::Accept() {
  auto self = shared_from_this();
  while (true) {
    if (!accept_queue_.empty()) {
      auto stream = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      if (stream->phase_ == Stream::Phase::kSynReceived) {
        stream->phase_ = Stream::Phase::kEstablished;
        // A stream that was reset while it waited in the queue is still returned, but gets no ACK.
        if (!stream->reset_) {
          sendControl(FrameType::kWindowUpdate, flag::kAck, stream->id_,
                      config_.MaxStreamWindow - kInitialStreamWindow);
        }
      }
      co_return stream;
    }
    // Several callers may be woken for one stream, so each goes round again and checks the queue
    // before it gives up or waits.
    if (closed_) co_return std::unexpected(MakeError(kErrSessionShutdown));
    co_await accept_signal_.wait();
  }
}

asio::awaitable<Result<std::chrono::nanoseconds>> Session::Ping() {
  auto self = shared_from_this();
  if (closed_) co_return std::unexpected(MakeError(kErrSessionShutdown));
  std::uint32_t id = next_ping_id_++;
  PingWait wait;
  pings_[id] = &wait;
  // The map holds the address of a local, so the entry must go on every way out, including
  // destruction of the suspended coroutine. A late reply then finds no entry and is ignored.
  struct Unregister {
    std::unordered_map<std::uint32_t, PingWait*>& pings;
    std::uint32_t id;
    ~Unregister() { pings.erase(id); }
  } unregister{pings_, id};
  // The clock starts before the frame is queued, so the result includes the time spent behind
  // other outgoing frames.
  auto started = Clock::now();
  auto deadline = started + config_.ConnectionWriteTimeout;
  sendControl(FrameType::kPing, flag::kSyn, 0, id);
  while (!wait.answered && !closed_ && Clock::now() < deadline) co_await wait.signal.wait(deadline);
  if (wait.answered) co_return Clock::now() - started;
  if (closed_) co_return std::unexpected(MakeError(kErrSessionShutdown));
  co_return std::unexpected(MakeError(kErrTimeout));
}

asio::awaitable<Result<void>> Session::GoAway(GoAwayCode code) {
  auto self = shared_from_this();
  if (closed_) co_return std::unexpected(MakeError(kErrSessionShutdown));
  // Set before the frame is queued, so new incoming streams are already refused while the GO_AWAY
  // waits its turn.
  local_go_away_ = true;
  SendWait wait;
  enqueue(MakeHeader(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(code)), nullptr, 0,
          &wait);
  auto sent = co_await waitSent(wait);
  if (code != GoAwayCode::kNormal) {
    closeWith(MakeError(kErrSessionShutdown, code == GoAwayCode::kProtocolError
                                                 ? "sent GO_AWAY (protocol error)"
                                                 : "sent GO_AWAY (internal error)"));
  }
  co_return sent;
}

asio::awaitable<void> Session::keepaliveLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    auto next = Clock::now() + config_.KeepaliveInterval;
    while (!closed_ && Clock::now() < next) co_await closed_signal_.wait(next);
    if (closed_) break;
    auto rtt = co_await Ping();
    // Only an unanswered ping closes the session here; a shutdown error means it is closed
    // already, and the loop condition ends the loop.
    if (!rtt && Is(rtt.error(), kErrTimeout)) closeWith(MakeError(kErrKeepAliveTimeout));
  }
}

// --- receiving -----------------------------------------------------------------------------

asio::awaitable<void> Session::readLoop() {
  auto self = shared_from_this();
  auto ended = co_await readFrames();
  // Someone else closed the session and recorded the reason; the read error is just the
  // consequence. Past this point error() needs no check, because readFrames returns only with an
  // error.
  if (closed_) co_return;
  if (Is(ended.error(), kErrProtocol)) {
    co_await endForProtocolError(ended.error());
  } else {
    closeWith(ended.error());
  }
}

asio::awaitable<void> Session::endForProtocolError(Error error) {
  // The peer should learn why; the frame jumps the queue since pending data is now moot.
  local_go_away_ = true;
  SendWait wait;
  enqueue(
      MakeHeader(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kProtocolError)),
      nullptr, 0, &wait, /*urgent=*/true);
  // The wait is capped at one second, so a peer that has stopped reading cannot hold up the close
  // for a long write time-out.
  auto deadline = Clock::now() + std::min<std::chrono::milliseconds>(config_.ConnectionWriteTimeout,
                                                                     std::chrono::seconds(1));
  while (!wait.done && Clock::now() < deadline) co_await wait.signal.wait(deadline);
  closeWith(std::move(error));
  // The queued frame points at the local wait, so this coroutine may not return until the writer
  // has let go of it. Closing makes the writer complete it if it had not yet.
  co_await waitSent(wait);
}

// Unread bytes lie between rbegin_ and rend_. If too few are there, they move to the front: with 6
// bytes left at offset 65,530, the next read has 65,530 bytes of room. `need` must not exceed the
// buffer size. An exact read asks only for the missing bytes, so nothing after them is taken from
// the transport.
asio::awaitable<Result<void>> Session::fill(std::size_t need, bool exact) {
  if (rend_ - rbegin_ >= need) co_return Result<void>{};
  if (rbegin_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, rend_ - rbegin_);
    rend_ -= rbegin_;
    rbegin_ = 0;
  }
  while (rend_ < need) {
    const std::size_t room = exact ? need - rend_ : rbuf_.size() - rend_;
    auto n = co_await transport_->read_some(asio::buffer(rbuf_.data() + rend_, room));
    if (!n) co_return std::unexpected(n.error());
    // A read of zero bytes means the connection has ended; going on would spin.
    if (*n == 0) {
      co_return std::unexpected(MakeError(kErrSessionShutdown, "the peer closed the connection"));
    }
    rend_ += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Session::discard(std::size_t n) {
  while (n > 0) {
    if (rend_ == rbegin_) {
      // Going back to the front gives fill the whole buffer, so skipping 100,000 bytes from empty
      // takes at least two reads.
      rbegin_ = rend_ = 0;
      if (auto ok = co_await fill(1); !ok) co_return ok;
    }
    auto take = std::min(n, rend_ - rbegin_);
    rbegin_ += take;
    n -= take;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Session::readFrames() {
  while (!closed_) {
    if (auto ok = co_await fill(kHeaderSize, header_only_); !ok) co_return ok;
    auto header = DecodeHeader(
        std::span<const std::uint8_t, kHeaderSize>(rbuf_.data() + rbegin_, kHeaderSize));
    // The header is consumed first, because the handlers expect the payload to start at rbegin_.
    rbegin_ += kHeaderSize;
    header_only_ = header.type == static_cast<std::uint8_t>(FrameType::kData) &&
                   header.length >= kLargePayload;
    if (header.version != kProtocolVersion) {
      co_return violation(fmt::format("frame version {}", header.version));
    }
    switch (static_cast<FrameType>(header.type)) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        if (header.stream_id == 0) co_return violation("a stream frame on stream 0");
        if (auto ok = co_await handleStreamFrame(header); !ok) co_return ok;
        break;
      case FrameType::kPing:
        if (auto ok = handlePing(header); !ok) co_return ok;
        break;
      case FrameType::kGoAway:
        if (auto ok = handleGoAway(header); !ok) co_return ok;
        break;
      default:
        co_return violation(fmt::format("unknown frame type {}", header.type));
    }
  }
  // Reached when a handler closed the session and still returned success, as handleGoAway does for
  // the error codes.
  co_return std::unexpected(MakeError(kErrSessionShutdown));
}

Result<void> Session::handlePing(const Header& h) {
  // The flags are compared whole, so SYN and ACK together, or any further flag, is a violation
  // too.
  if (h.stream_id != 0 || (h.flags != flag::kSyn && h.flags != flag::kAck)) {
    return violation("a PING is SYN or ACK on stream 0");
  }
  if (h.flags == flag::kSyn) {
    sendControl(FrameType::kPing, flag::kAck, 0, h.length);
  } else if (auto it = pings_.find(h.length); it != pings_.end()) {
    it->second->answered = true;
    it->second->signal.notify_all();
  }
  return {};
}

Result<void> Session::handleGoAway(const Header& h) {
  if (h.stream_id != 0) return violation("a GO_AWAY off stream 0");
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::kNormal:
      remote_go_away_ = true;
      return {};
    case GoAwayCode::kProtocolError:
      closeWith(MakeError(kErrRemoteProtocol));
      return {};
    case GoAwayCode::kInternalError:
      closeWith(MakeError(kErrRemoteInternal));
      return {};
  }
  return violation(fmt::format("unknown GO_AWAY code {}", h.length));
}

asio::awaitable<Result<void>> Session::handleStreamFrame(const Header& h) {
  const bool is_data = h.type == static_cast<std::uint8_t>(FrameType::kData);
  std::shared_ptr<Stream> stream;
  if (h.flags & flag::kSyn) {
    const bool peer_parity_odd = role_ == Role::kServer;
    if ((h.stream_id % 2 == 1) != peer_parity_odd) {
      co_return violation(fmt::format("stream {} opened with the wrong id parity", h.stream_id));
    }
    if (streams_.contains(h.stream_id)) {
      co_return violation(fmt::format("duplicate stream initiated: {}", h.stream_id));
    }
    // The refused stream is answered with RST, but its payload must still be skipped, or its bytes
    // would be parsed as the next header.
    if (local_go_away_ || accept_queue_.size() >= config_.AcceptBacklog ||
        incomingStreams() >= config_.MaxIncomingStreams) {
      sendControl(FrameType::kWindowUpdate, flag::kRst, h.stream_id, 0);
      co_return co_await discard(is_data ? h.length : 0);
    }
    stream = std::make_shared<Stream>(Stream::Key{}, shared_from_this(), h.stream_id,
                                      Stream::Phase::kSynReceived);
    streams_.emplace(h.stream_id, stream);
    accept_queue_.push_back(stream);
    accept_signal_.notify_all();
  } else if (auto it = streams_.find(h.stream_id); it != streams_.end()) {
    stream = it->second;
  } else {
    // Frames for a stream that just ended are normal; their data has nowhere to go.
    co_return co_await discard(is_data ? h.length : 0);
  }

  if (is_data) {
    // The whole frame is checked against the window before any of it is stored, so an oversized
    // one leaves no partial data behind.
    if (h.length > stream->recv_window_) {
      co_return violation(fmt::format("recv window exceeded on stream {}: {} bytes over {}",
                                      h.stream_id, h.length, stream->recv_window_));
    }
    if (stream->fin_received_ || stream->reset_) {
      if (auto ok = co_await discard(h.length); !ok) co_return ok;
    } else {
      // The window shrinks as bytes land, not up front: a reader consuming the start of a
      // frame whose rest is still arriving must not grant that rest again.
      std::size_t left = h.length;
      while (left > 0) {
        auto room = stream->writable();
        auto chunk = std::min(left, room.size());
        if (rend_ > rbegin_) {
          // For a payload of 10,000 bytes with 3,000 already buffered and room enough, the first
          // pass copies 3,000 and later ones read the other 7,000 straight from the transport.
          chunk = std::min(chunk, rend_ - rbegin_);
          std::memcpy(room.data(), rbuf_.data() + rbegin_, chunk);
          rbegin_ += chunk;
        } else {
          // Large payloads go straight from the transport into the stream's buffer, which must
          // stay where it is meanwhile.
          stream->filling_ = true;
          auto n = co_await transport_->read_some(asio::buffer(room.data(), chunk));
          stream->filling_ = false;
          if (!n) co_return std::unexpected(n.error());
          if (*n == 0) {
            co_return std::unexpected(
                MakeError(kErrSessionShutdown, "the peer closed the connection"));
          }
          chunk = *n;
        }
        stream->commit(chunk);
        stream->recv_window_ -= static_cast<std::uint32_t>(chunk);
        left -= chunk;
        // Signalled for each chunk, so a reader can start before the whole frame has arrived.
        stream->read_signal_.notify_all();
      }
    }
  } else {
    stream->send_window_ += h.length;
    if (h.length > 0) stream->write_signal_.notify_all();
  }
  // The flags come last so that a FIN on a DATA frame takes effect after the frame's own payload.
  stream->processFlags(h.flags);
  co_return Result<void>{};
}

}  // namespace rerudad::yamux

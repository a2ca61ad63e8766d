/*
 * Keeps one stream's receive ring, its two flow-control windows and its path from open to close or
 * reset. Incoming bytes go into the span given by `writable` and are counted by `commit`; they
 * leave through `read_some`, or through `Lend` and then `Consume`, and draining them lets the peer
 * be granted more window. Writers spend `send_window_` and queue frames that point into the
 * caller's memory. Coroutines that must wait loop over the state and sleep on a signal, so a state
 * change has to be followed by a notify.
 */
#include "yamux/stream.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cassert>
#include <cstring>

#include "yamux/errors.h"
#include "yamux/session.h"

namespace rerudad::yamux {
namespace {

namespace asio = boost::asio;
using corvane::Error;
using corvane::Result;
using Clock = std::chrono::steady_clock;

}  // namespace

// `max_capacity_` is read through `session_`, which works because `session_` is declared, and so
// initialised, first. Both windows start at the initial size whatever the configuration says.
Stream::Stream(Key, std::shared_ptr<Session> session, std::uint32_t id, Phase phase)
    : session_(std::move(session)),
      id_(id),
      phase_(phase),
      max_capacity_(session_->config_.MaxStreamWindow),
      recv_window_(kInitialStreamWindow),
      send_window_(kInitialStreamWindow) {}

// Takes this stream's share out of the session's total; `session_` is still alive while the body
// runs.
Stream::~Stream() { setCapacity(0); }

// The session-wide total is unsigned, so the new size is added before the old one is subtracted:
// growing from 4096 to 8192 adds 8192, then removes 4096, and the total never dips below what is
// held.
void Stream::setCapacity(std::size_t capacity) {
  auto& total = session_->stream_buffer_bytes_;
  total.fetch_add(capacity, std::memory_order_relaxed);
  total.fetch_sub(capacity_, std::memory_order_relaxed);
  capacity_ = capacity;
}

void Stream::shrinkIfEmpty() {
  // While `filling_` is set the session is reading straight into the ring, so it must not be freed
  // even though it holds no data.
  if (size_ > 0 || filling_ || !ring_ || !session_->shortOfBuffers() ||
      capacity_ <= session_->config_.ShortStreamWindow) {
    return;
  }
  ring_.reset();  // a lend of it keeps its own reference
  setCapacity(0);
  head_ = 0;
}

void Stream::notifyAll() {
  read_signal_.notify_all();
  write_signal_.notify_all();
  state_signal_.notify_all();
}

// Returns the free space that starts right after the data, up to the ring's end or `head_`, so it
// can be less than all that is free. With capacity 4096, head 1000 and size 3000 it gives 96 bytes
// at offset 4000; once those are committed, the next call gives the 1000 bytes at offset 0. The
// span is empty only when the ring is full at its maximum.
std::span<std::uint8_t> Stream::writable() {
  if (!ring_) {
    setCapacity(std::min(kFirstBufferBytes, max_capacity_));
    ring_ = std::make_shared_for_overwrite<std::uint8_t[]>(capacity_);
  }
  if (size_ == capacity_ && capacity_ < max_capacity_) {
    // Full: move the data, in order, to the start of a ring twice the size.
    const std::size_t grown = std::min(capacity_ * 2, max_capacity_);
    auto bigger = std::make_shared_for_overwrite<std::uint8_t[]>(grown);
    // The data may wrap, so it is copied in two runs: a full 4096-byte ring with head 1000 gives
    // 3096 bytes, then 1000. Keeping the order lets a later `Consume` drop the right bytes for a
    // lend of the old ring.
    const std::size_t first = std::min(size_, capacity_ - head_);
    std::memcpy(bigger.get(), ring_.get() + head_, first);
    std::memcpy(bigger.get() + first, ring_.get(), size_ - first);
    ring_ = std::move(bigger);
    setCapacity(grown);
    head_ = 0;
  }
  if (size_ == capacity_) return {};
  if (size_ == 0) head_ = 0;  // only the session writes, and it is the caller
  std::size_t tail = (head_ + size_) % capacity_;
  std::size_t end = tail >= head_ ? capacity_ : head_;
  return {ring_.get() + tail, end - tail};
}

// `n` must not exceed the span that `writable` returned.
void Stream::commit(std::size_t n) { size_ += n; }

std::size_t Stream::take(std::span<std::uint8_t> out) {
  std::size_t total = 0;
  while (size_ > 0 && total < out.size()) {
    // A run stops at the ring's end, so wrapped data takes a second pass from offset 0.
    std::size_t run = std::min({size_, capacity_ - head_, out.size() - total});
    std::memcpy(out.data() + total, ring_.get() + head_, run);
    head_ = (head_ + run) % capacity_;
    size_ -= run;
    total += run;
  }
  // head_ is not rewound here: the session may be filling the space after the data right now.
  shrinkIfEmpty();
  return total;
}

void Stream::Consume(std::size_t n) {
  n = std::min(n, size_);
  // Cleared before the early return, so consuming 0 bytes still ends the lend.
  lent_ = false;
  if (n == 0) return;
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  shrinkIfEmpty();
  maybeSendWindowUpdate();
}

// Tops up the peer's allowance so that buffered bytes plus the open window reach `max` again. With
// a `max` of 256 KiB, an empty ring and 100 KiB still open, it grants 156 KiB; with 150 KiB open,
// the missing 106 KiB is under half and nothing is sent.
void Stream::maybeSendWindowUpdate() {
  if (fin_received_ || reset_ || forgotten_) return;
  const Config& config = session_->config_;
  std::uint32_t max = config.MaxStreamWindow;
  if (session_->shortOfBuffers()) max = std::min(max, config.ShortStreamWindow);
  // Short of memory, a stream may hold more than it would be granted now.
  const std::size_t held = size_ + recv_window_;
  // Must come before the subtraction, which is unsigned and would wrap.
  if (held >= max) return;
  const auto delta = static_cast<std::uint32_t>(max - held);
  // Small updates would cost a frame each; wait until half the window is free.
  if (delta < max / 2) return;
  recv_window_ += delta;
  session_->sendControl(FrameType::kWindowUpdate, 0, id_, delta);
}

asio::awaitable<Result<std::size_t>> Stream::read_some(asio::mutable_buffer buffer) {
  auto self = shared_from_this();
  assert(!lent_);  // the borrower is writing those bytes out
  if (buffer.size() == 0) co_return std::size_t{0};
  while (true) {
    // Buffered data is served before any end condition is looked at, so bytes that came ahead of a
    // reset, FIN or deadline can still be read.
    if (size_ > 0) {
      auto n = take({static_cast<std::uint8_t*>(buffer.data()), buffer.size()});
      maybeSendWindowUpdate();
      co_return n;
    }
    if (reset_) co_return std::unexpected(reset_error_);
    if (fin_received_) co_return std::size_t{0};
    if (session_->closed_) co_return std::unexpected(MakeError(kErrSessionShutdown));
    if (Clock::now() >= read_deadline_) co_return std::unexpected(MakeError(kErrTimeout));
    co_await read_signal_.wait(read_deadline_);
  }
}

asio::awaitable<Result<Stream::Lent>> Stream::Lend() {
  auto self = shared_from_this();
  assert(!lent_);
  while (true) {
    if (size_ > 0) {
      // `size_` stays as it is, so the lent bytes keep counting against the peer's window until
      // `Consume`. The second span has length 0 when the data does not wrap.
      lent_ = true;
      const std::size_t first = std::min(size_, capacity_ - head_);
      co_return Lent{ring_,
                     {asio::const_buffer(ring_.get() + head_, first),
                      asio::const_buffer(ring_.get(), size_ - first)},
                     size_};
    }
    if (reset_) co_return std::unexpected(reset_error_);
    if (fin_received_) co_return Lent{};
    if (session_->closed_) co_return std::unexpected(MakeError(kErrSessionShutdown));
    if (Clock::now() >= read_deadline_) co_return std::unexpected(MakeError(kErrTimeout));
    co_await read_signal_.wait(read_deadline_);
  }
}

// When several conditions hold, a reset is reported first, then the stream's own FIN, then the
// session's end.
std::optional<Error> Stream::writeBlocker() const {
  if (reset_) return reset_error_;
  if (fin_sent_) return MakeError(kErrStreamClosed);
  if (session_->closed_) return MakeError(kErrSessionShutdown);
  return std::nullopt;
}

asio::awaitable<Result<void>> Stream::Write(asio::const_buffer data) {
  co_return co_await write(static_cast<const std::uint8_t*>(data.data()), data.size(), false);
}

asio::awaitable<Result<void>> Stream::WriteConsuming(asio::mutable_buffer data) {
  co_return co_await write(static_cast<const std::uint8_t*>(data.data()), data.size(), true);
}

asio::awaitable<Result<void>> Stream::write(const std::uint8_t* p, std::size_t left,
                                            bool consumable) {
  auto self = shared_from_this();
  const std::size_t max_frame = session_->config_.MaxFramePayload;
  while (left > 0) {
    if (auto blocked = writeBlocker()) co_return std::unexpected(*blocked);
    if (send_window_ == 0) {
      // This wait has no deadline; it relies on `write_signal_` being notified, as a reset and
      // `CloseWrite` do, and the loop then checks `writeBlocker` again.
      co_await write_signal_.wait();
      continue;
    }
    std::size_t n = std::min<std::uint64_t>(left, send_window_);
    send_window_ -= n;
    left -= n;
    Session::SendWait wait;
    // Only the last frame carries `wait`: with a `max_frame` of 32768, 100000 bytes become three
    // full frames and one of 1696, and that one reports completion.
    while (n > 0) {
      std::size_t chunk = std::min(n, max_frame);
      n -= chunk;
      session_->enqueue(MakeHeader(FrameType::kData, 0, id_, static_cast<std::uint32_t>(chunk)), p,
                        chunk, n == 0 ? &wait : nullptr, /*urgent=*/false, consumable);
      p += chunk;
    }
    // The frames point into the caller's buffer, so stay until the writer is done with them.
    if (auto sent = co_await Session::waitSent(wait); !sent) co_return sent;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Stream::CloseWrite() {
  auto self = shared_from_this();
  if (reset_) co_return std::unexpected(reset_error_);
  if (fin_sent_) co_return Result<void>{};
  if (session_->closed_) co_return std::unexpected(MakeError(kErrSessionShutdown));
  // Set before the first suspension, so a repeated call returns at once and a writer woken by the
  // notify fails instead of sending data after the FIN.
  fin_sent_ = true;
  write_signal_.notify_all();
  Session::SendWait wait;
  session_->enqueue(MakeHeader(FrameType::kWindowUpdate, flag::kFin, id_, 0), nullptr, 0, &wait);
  finishIfDone();
  auto timeout = session_->config_.StreamCloseTimeout;
  if (!fin_received_ && timeout.count() > 0) {
    asio::co_spawn(session_->executor_, watchClose(Clock::now() + timeout), asio::detached);
  }
  co_return co_await Session::waitSent(wait);
}

void Stream::Reset() {
  if (reset_ || (fin_sent_ && fin_received_)) return;
  markReset(MakeError(kErrStreamReset), /*tell_peer=*/true);
}

void Stream::SetReadDeadline(TimePoint deadline) {
  read_deadline_ = deadline;
  // A pending read sleeps on a timer armed with the old deadline; waking it makes it wait again
  // with the new one.
  read_signal_.notify_all();
}

void Stream::markReset(Error why, bool tell_peer) {
  reset_ = true;
  reset_error_ = std::move(why);
  if (tell_peer && !session_->closed_) {
    session_->sendControl(FrameType::kWindowUpdate, flag::kRst, id_, 0);
  }
  // `forgotten_` makes sure the session is told to drop the id once, whether the stream ends here
  // or in `finishIfDone`.
  if (!forgotten_) {
    forgotten_ = true;
    session_->forget(id_);
  }
  notifyAll();
}

// Called after either side's FIN is recorded, so whichever comes second releases the stream.
void Stream::finishIfDone() {
  if (fin_sent_ && fin_received_ && !forgotten_) {
    forgotten_ = true;
    session_->forget(id_);
  }
}

void Stream::processFlags(std::uint16_t flags) {
  if ((flags & flag::kAck) && phase_ == Phase::kSynSent) {
    phase_ = Phase::kEstablished;
    state_signal_.notify_all();
  }
  if (flags & flag::kRst) {
    // The peer already knows about its own reset, so none is sent back. The return also means a
    // FIN in the same frame is ignored.
    if (!reset_) markReset(MakeError(kErrStreamReset), /*tell_peer=*/false);
    return;
  }
  if ((flags & flag::kFin) && !fin_received_) {
    fin_received_ = true;
    read_signal_.notify_all();
    state_signal_.notify_all();
    finishIfDone();
  }
}

// Resets the stream if no ACK arrives in time. The state is tested before the clock, so an ACK
// handled before the watcher resumes wins even when the deadline has passed.
asio::awaitable<void> Stream::watchOpen(TimePoint deadline) {
  auto self = shared_from_this();
  while (phase_ == Phase::kSynSent && !reset_ && !session_->closed_) {
    if (Clock::now() >= deadline) {
      markReset(MakeError(kErrTimeout, "the peer did not acknowledge the stream"), true);
      break;
    }
    co_await state_signal_.wait(deadline);
  }
}

// Started by `CloseWrite` to bound the wait for the peer's FIN; a FIN, a reset or the session's
// closing ends it without further action.
asio::awaitable<void> Stream::watchClose(TimePoint deadline) {
  auto self = shared_from_this();
  while (!fin_received_ && !reset_ && !session_->closed_) {
    if (Clock::now() >= deadline) {
      markReset(MakeError(kErrTimeout, "the peer did not close the stream"), true);
      break;
    }
    co_await state_signal_.wait(deadline);
  }
}

}  // namespace rerudad::yamux

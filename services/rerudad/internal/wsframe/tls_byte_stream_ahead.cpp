// TlsByteStream running ahead: the caller's side (ReadAhead, WriteAhead, CloseAhead) and the
// two pumps on the stream's thread, which meet under mu_. Each side wakes the other once per
// batch, and only when the other said it waits; nothing is posted while mu_ is held.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "wsframe/tls_byte_stream.h"

namespace rerudad::wsframe {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The most a write hands over in one piece.
constexpr std::size_t kQueuePiece = TlsByteStream::kWriteAhead;

}  // namespace

template <typename Ready>
asio::awaitable<void> TlsByteStream::Park(Waiter& slot, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &slot, &ready](auto handler) {
        auto ex = asio::get_associated_executor(handler, caller_);
        std::unique_lock lock(mu_);
        if (ready()) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        slot.work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        slot.handler.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

void TlsByteStream::Wake(Waiter waiter) {
  if (!waiter.handler || !*waiter.handler) return;
  auto ex = std::move(waiter.work);
  asio::post(ex, [handler = std::move(*waiter.handler)]() mutable { std::move(handler)(); });
}

void TlsByteStream::Kick(yamux::detail::Signal& signal) {
  asio::post(loop_->context, [&signal] { signal.notify_all(); });
}

void TlsByteStream::StartPumps() {
  if (started_) return;
  started_ = true;
  asio::co_spawn(loop_->context, ReaderPump(), asio::detached);
  asio::co_spawn(loop_->context, WriterPump(), asio::detached);
}

asio::awaitable<ReadResult> TlsByteStream::ReadAhead(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return ReadResult{};
  StartPumps();
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  std::size_t n = 0;  // copied so far: from as many buffers as there are ready
  for (;;) {
    bool kick = false;
    error_code end;
    {
      std::lock_guard lock(mu_);
      if (shut_) co_return n > 0 ? ReadResult{{}, n} : ReadResult{read_end_, 0};
      if (reading_.at == reading_.size) {
        if (reading_.data) {
          reading_.size = reading_.at = 0;
          free_.push_back(std::move(reading_));
          reading_ = Plain{};
          kick = std::exchange(wants_room_, false);
        }
        if (!ready_.empty()) {
          reading_ = std::move(ready_.front());
          ready_.pop_front();
        }
      }
      end = read_end_ ? read_end_ : write_end_;
    }
    if (kick) Kick(room_);
    if (reading_.at < reading_.size) {
      // Taken out of the shared state, so copied without the lock.
      const std::size_t take = std::min(buffer.size() - n, reading_.size - reading_.at);
      std::memcpy(out + n, reading_.data.get() + reading_.at, take);
      reading_.at += take;
      n += take;
      if (n == buffer.size()) co_return ReadResult{{}, n};
      continue;
    }
    if (n > 0) co_return ReadResult{{}, n};  // a stored error comes with the next read
    if (end) co_return ReadResult{end, 0};
    co_await Park(reader_, [this] { return shut_ || !ready_.empty() || read_end_ || write_end_; });
  }
}

asio::awaitable<error_code> TlsByteStream::WriteAhead(std::span<const asio::const_buffer> buffers) {
  StartPumps();
  std::size_t index = 0, offset = 0;  // the next byte to hand over
  auto left = [&] {
    std::size_t n = 0;
    for (std::size_t i = index; i < buffers.size(); ++i) n += buffers[i].size();
    return n - offset;
  };
  for (std::size_t remaining = left();;) {
    std::vector<std::uint8_t> piece;
    {
      std::unique_lock lock(mu_);
      if (write_end_) co_return write_end_;
      if (shut_) co_return asio::error::operation_aborted;
      if (remaining == 0) co_return error_code{};
      if (queued_bytes_ >= kWriteAhead) {
        lock.unlock();
        co_await Park(writer_,
                      [this] { return shut_ || write_end_ || queued_bytes_ < kWriteAhead; });
        continue;
      }
      if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // Copied outside the lock into a buffer of its own, then queued whole.
    const std::size_t take = std::min(remaining, kQueuePiece);
    piece.clear();
    piece.reserve(take);
    while (piece.size() < take) {
      const auto& b = buffers[index];
      const auto* p = static_cast<const std::uint8_t*>(b.data()) + offset;
      const std::size_t n = std::min(b.size() - offset, take - piece.size());
      piece.insert(piece.end(), p, p + n);
      offset += n;
      if (offset == b.size()) {
        ++index;
        offset = 0;
      }
    }
    remaining -= take;
    bool kick = false;
    {
      std::lock_guard lock(mu_);
      queued_bytes_ += take;
      queued_.push_back(std::move(piece));
      kick = std::exchange(wants_output_, false);
    }
    if (kick) Kick(output_);
  }
}

void TlsByteStream::CloseAhead() {
  Waiter reader, writer;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    shut_ = true;
    if (!read_end_) read_end_ = asio::error::operation_aborted;
    if (!write_end_) write_end_ = asio::error::operation_aborted;
    reader = std::exchange(reader_, Waiter{});
    writer = std::exchange(writer_, Waiter{});
  }
  Wake(std::move(reader));
  Wake(std::move(writer));
  asio::post(loop_->context, [this] { CloseHere(); });
}

void TlsByteStream::CloseHere() {
  CloseInline();
  room_.notify_all();
  output_.notify_all();
  send_done_.notify_all();
}

asio::awaitable<void> TlsByteStream::ReaderPump() {
  // One receive's worth of plaintext per buffer, handed over before the socket is waited on
  // again, so the reader never waits while decrypted bytes sit here.
  for (;;) {
    if (closed_) co_return;
    auto got = co_await ReadInline(asio::buffer(filling_.data.get(), kPlainBuffer));
    bool held = false;
    Waiter reader;
    {
      std::lock_guard lock(mu_);
      if (got.ec) {
        if (!read_end_) read_end_ = got.ec;
      } else {
        filling_.size = got.n;
        filled_ = got.n;
        held = !HandOver();
      }
      reader = std::exchange(reader_, Waiter{});
    }
    Wake(std::move(reader));
    if (got.ec) co_return;
    // Every buffer is full or being read: the socket waits, which holds the peer back. The
    // reader may have emptied the others and parked meanwhile: the buffer handed over now may be
    // all there is for it, so it is woken too.
    while (held) {
      co_await room_.wait();
      if (closed_) co_return;
      Wake([&] {
        std::lock_guard lock(mu_);
        held = !HandOver();
        return held ? Waiter{} : std::exchange(reader_, Waiter{});
      }());
    }
  }
}

bool TlsByteStream::HandOver() {
  if (free_.empty()) {
    wants_room_ = true;
    return false;
  }
  ready_.push_back(std::move(filling_));
  filling_ = std::move(free_.back());
  free_.pop_back();
  filled_ = 0;
  return true;
}

asio::awaitable<void> TlsByteStream::WriterPump() {
  std::deque<std::vector<std::uint8_t>> batch;
  std::vector<asio::const_buffer> gather;
  for (;;) {
    if (closed_) co_return;
    {
      std::lock_guard lock(mu_);
      batch.swap(queued_);
      wants_output_ = batch.empty();
    }
    if (batch.empty()) {
      co_await output_.wait();
      continue;
    }
    gather.clear();
    std::size_t bytes = 0;
    for (const auto& piece : batch) {
      gather.emplace_back(piece.data(), piece.size());
      bytes += piece.size();
    }
    error_code ec = closed_ ? error_code(asio::error::operation_aborted) : send_error_;
    if (!ec) ec = co_await EncryptAll(gather);
    // Encrypted: the writer may queue the next batch while this one goes to the socket.
    Waiter writer;
    {
      std::lock_guard lock(mu_);
      queued_bytes_ -= bytes;
      while (!batch.empty()) {
        if (spare_.size() < kSpareQueueBuffers) spare_.push_back(std::move(batch.front()));
        batch.pop_front();
      }
      if (queued_bytes_ < kWriteAhead) writer = std::exchange(writer_, Waiter{});
    }
    Wake(std::move(writer));
    if (!ec) ec = co_await Flush();
    if (ec) {
      // Fresh waiters: `writer` was moved from above, and this asio's handlers must not be
      // assigned over one another.
      Waiter failed_writer, failed_reader;
      {
        std::lock_guard lock(mu_);
        if (!write_end_) write_end_ = ec;
        failed_writer = std::exchange(writer_, Waiter{});
        failed_reader = std::exchange(reader_, Waiter{});
      }
      Wake(std::move(failed_writer));
      Wake(std::move(failed_reader));
      co_return;
    }
  }
}

}  // namespace rerudad::wsframe

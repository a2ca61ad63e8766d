// TlsByteStream running ahead: the caller's side (ReadAhead, WriteAhead, CloseAhead) and the
// two pumps on the stream's thread, which meet under mu_. Each side wakes the other once per
// batch, and only when the other said it waits; nothing is posted while mu_ is held.

#include <openssl/err.h>

#ifdef __linux__
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "wsframe/tls_byte_stream.h"

namespace rerudad::wsframe {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The most a write hands over in one piece.
constexpr std::size_t kQueuePiece = TlsByteStream::kWriteAhead;

}  // namespace

template <typename Ready>
asio::awaitable<void> TlsByteStream::Park(Parking& slot, Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &slot, &ready](auto handler) {
        auto ex = asio::get_associated_executor(handler, caller_);
        std::unique_lock lock(mu_);
        if (ready()) {
          lock.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        slot = Parking::Park(ex, std::move(handler));
      },
      asio::use_awaitable);
}

void TlsByteStream::Kick(yamux::detail::Signal& signal, asio::io_context& context) {
  asio::post(context, [&signal] { signal.notify_all(); });
}

void TlsByteStream::NotifyRoom() {
  if (!read_loop_) {
    room_.notify_all();
    return;
  }
  read_drop_ = true;
  Kick(room_, read_loop_->context);
}

void TlsByteStream::StartPumps() {
  if (started_) return;
  started_ = true;
  asio::co_spawn(
      loop_->context,
      [this]() -> asio::awaitable<void> {
        if (closing_ || closed_) co_return;  // the closer reads what comes, if anything does
        reader_running_ = true;
        if (read_loop_) {
          StartSplitReader();
          co_return;
        }
        co_await ReaderPump();
        // Closing: whatever follows the end the decrypting saw (or a failure) is dropped too.
        if (closing_) co_await Discard();
        reader_running_ = false;
        progress_.notify_all();
      },
      asio::detached);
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
    if (kick) Kick(room_, ReaderContext());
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
      if (remaining == 0) {
        completed_total_ = queued_total_;  // owed to the peer from now on, Close or not
        co_return error_code{};
      }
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
      queued_total_ += take;
      queued_.push_back(std::move(piece));
      kick = std::exchange(wants_output_, false);
    }
    if (kick) Kick(output_, loop_->context);
  }
}

void TlsByteStream::CloseAhead() {
  Parking reader, writer;
  {
    std::lock_guard lock(mu_);
    if (shut_) return;
    shut_ = true;
    if (!read_end_) read_end_ = asio::error::operation_aborted;
    if (!write_end_) write_end_ = asio::error::operation_aborted;
    reader = std::move(reader_);
    writer = std::move(writer_);
  }
  reader.Wake();
  writer.Wake();
  asio::post(loop_->context, [this] { BeginClose(); });
}

void TlsByteStream::BeginClose() {
  if (closed_ || closing_) return;
  closing_ = true;
  grace_.emplace(loop_->context, kCloseGrace);
  grace_->async_wait([this](error_code ec) {
    if (!ec) CloseHere();  // the peer took too long: whatever is left goes
  });
  NotifyRoom();  // a reader held for room drops what it reads from now on
  output_.notify_all();
  asio::co_spawn(loop_->context, Closer(), asio::detached);
}

asio::awaitable<void> TlsByteStream::Closer() {
  std::uint64_t owed = 0;
  {
    std::lock_guard lock(mu_);
    owed = completed_total_;  // fixed: writes fail once shut_
  }
  // Every write that completed, on the socket; unless the reader refused a record, whose alert
  // ends the stream in its place.
  while (!closed_ && !send_error_ && !alert_sealed_ && flushed_total_ < owed) {
    co_await progress_.wait();
  }
  if (closed_) co_return;
  if (alert_sealed_) {
    co_await Flush();  // the alert, if still on its way
  } else {
    if (send_error_ || writer_busy_) {
      // The socket failed, or carries bytes of a write the close cut short (no record boundary
      // to end on): there is no clean end to make.
      CloseHere();
      co_return;
    }
    // A close_notify (or the alert the reader owes) and a FIN after the last byte.
    ERR_clear_error();
    if (seal_ ? SealOwedAlert() || SealCloseNotify() : SSL_shutdown(ssl_) >= 0) co_await Flush();
  }
  if (closed_) co_return;
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // Then what the peer still sends, dropped, until its end: the reader drops it if it runs.
  discarding_ = true;
  if (!hurry_) {
    if (reader_running_) {
      while (!closed_ && !hurry_ && reader_running_) co_await progress_.wait();
    } else {
      co_await Discard();
    }
  }
  if (hurry_) co_await Linger();
  CloseHere();
}

asio::awaitable<void> TlsByteStream::Linger() {
  // A close with input unread, or input arriving after it, resets the connection, which drops
  // what the kernel had yet to send: so input is dropped as it comes until the peer has taken
  // every byte (our send queue is empty). The grace bounds it.
  asio::steady_timer tick(loop_->context);
  std::vector<std::uint8_t> sink(16 * 1024);
  for (;;) {
    if (closed_) co_return;
    error_code ec;
    while (socket_.available(ec) > 0 && !ec) socket_.read_some(asio::buffer(sink), ec);
    if (!Unsent()) co_return;
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(kUseTuple);
  }
}

bool TlsByteStream::Unsent() {
#ifdef __linux__
  // The send queue's count says nothing once the connection was reset (it is gone then).
  const int fd = socket_.native_handle();
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || info.tcpi_state == TCP_CLOSE) {
    return false;
  }
  int unsent = 0;
  return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0;
#else
  return false;
#endif
}

asio::awaitable<void> TlsByteStream::Discard() {
  std::vector<std::uint8_t> sink(16 * 1024);
  while (!closed_ && !hurry_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) co_return;
  }
}

void TlsByteStream::Hurry() {
  hurry_ = true;
  error_code ignored;
  if (discarding_ && !closed_) socket_.cancel(ignored);  // ends the reads that wait for the end
  progress_.notify_all();
}

void TlsByteStream::FailParked(error_code ec) {
  Parking failed_writer, failed_reader;
  {
    std::lock_guard lock(mu_);
    if (!write_end_) write_end_ = ec;
    failed_writer = std::move(writer_);
    failed_reader = std::move(reader_);
  }
  // Woken outside the lock: a parked caller takes it again to read the error.
  failed_writer.Wake();
  failed_reader.Wake();
}

void TlsByteStream::CloseHere() {
  if (grace_) grace_->cancel();
  CloseSocket();
  NotifyRoom();
  output_.notify_all();
  send_done_.notify_all();
  progress_.notify_all();
}

asio::awaitable<void> TlsByteStream::ReaderPump() {
  // One receive's worth of plaintext per buffer, handed over before the socket is waited on
  // again, so the reader never waits while decrypted bytes sit here. Once closing, nobody reads
  // what comes: it is dropped, so that the socket closes with no input unread.
  for (;;) {
    if (closed_) co_return;
    auto got = co_await ReadInline(asio::buffer(filling_.data.get(), kPlainBuffer));
    if (closing_) {
      if (got.ec) co_return;
      continue;
    }
    bool held = false;
    Parking reader;
    {
      std::lock_guard lock(mu_);
      if (got.ec) {
        if (!read_end_) read_end_ = got.ec;
      } else {
        filling_.size = got.n;
        filled_ = got.n;
        held = !HandOver();
      }
      reader = std::move(reader_);
    }
    reader.Wake();
    if (got.ec) co_return;
    // Every buffer is full or being read: the socket waits, which holds the peer back. The
    // reader may have emptied the others and parked meanwhile: the buffer handed over now may be
    // all there is for it, so it is woken too.
    while (held) {
      co_await room_.wait();
      if (closed_) co_return;
      if (closing_) break;
      {
        std::lock_guard lock(mu_);
        held = !HandOver();
        if (!held) reader = std::move(reader_);
      }
      reader.Wake();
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
  auto recycle = [this](std::vector<std::uint8_t>& piece) {  // under mu_
    if (spare_.size() < kSpareQueueBuffers) spare_.push_back(std::move(piece));
  };
  for (;;) {
    if (closed_) co_return;
    std::size_t taken = 0;  // bytes off the queue, owed or not
    bool update = false;    // split: a key update goes ahead of the batch
    bool alert = false;     // split: the reader refused a record; nothing more goes out
    {
      std::lock_guard lock(mu_);
      alert = alert_owed_ != 0;
      if (!alert) batch.swap(queued_);
      update = !alert && seal_ && !close_sealed_ && TakeKeyUpdate();
      wants_output_ = batch.empty() && !update && !alert;
      for (const auto& piece : batch) taken += piece.size();
      if (shut_) {
        // Closed: only the bytes of writes that completed are owed; the rest of a write that
        // the close cut short is dropped.
        std::uint64_t owed = completed_total_ > taken_total_ ? completed_total_ - taken_total_ : 0;
        for (auto it = batch.begin(); it != batch.end();) {
          if (owed >= it->size()) {
            owed -= it->size();
            ++it;
            continue;
          }
          it->resize(owed);
          owed = 0;
          if (it->empty()) {
            recycle(*it);
            it = batch.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (batch.empty() && taken > 0) queued_bytes_ -= taken;
    }
    if (alert) {
      if (!SealOwedAlert()) continue;  // the close_notify went first
      if (auto ec = co_await Flush(); ec && !send_error_) send_error_ = ec;
      progress_.notify_all();  // the closer, if waiting, ends without a close_notify
      co_return;
    }
    taken_total_ += taken;
    if (update) {
      // Sent at once, so that the peer's request is answered with no write to carry it.
      SealKeyUpdate(std::exchange(update_wanted_, false));
      if (batch.empty()) {
        if (auto ec = co_await Flush(); ec && !send_error_) send_error_ = ec;
        if (send_error_) {
          FailParked(send_error_);
          progress_.notify_all();
          co_return;
        }
        if (taken == 0) continue;
      }
    }
    if (batch.empty()) {
      if (taken > 0) {
        flushed_total_ = taken_total_;
        progress_.notify_all();
        continue;
      }
      co_await output_.wait();
      continue;
    }
    writer_busy_ = true;
    gather.clear();
    for (const auto& piece : batch) gather.emplace_back(piece.data(), piece.size());
    error_code ec = closed_ ? error_code(asio::error::operation_aborted) : send_error_;
    if (!ec) ec = co_await EncryptAll(gather);
    // Encrypted: the writer may queue the next batch while this one goes to the socket.
    Parking writer;
    {
      std::lock_guard lock(mu_);
      queued_bytes_ -= taken;
      while (!batch.empty()) {
        recycle(batch.front());
        batch.pop_front();
      }
      if (queued_bytes_ < kWriteAhead) writer = std::move(writer_);
    }
    writer.Wake();
    if (!ec) ec = co_await Flush();
    writer_busy_ = false;
    if (!ec) flushed_total_ = taken_total_;
    progress_.notify_all();
    if (ec) {
      FailParked(ec);
      co_return;
    }
  }
}

}  // namespace rerudad::wsframe

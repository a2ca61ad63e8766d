/*
 * Carries WebSocket messages over a byte stream with coroutines that coordinate through plain
 * flags and two signals. The reader parses frames in its buffer and queues pongs and close replies
 * in control_; a writer already at work picks that queue up, otherwise the reader sends it itself.
 * Outgoing messages are first noted as pieces, then masked and gathered by SendBatch and passed to
 * send, which lets one writer in at a time. Closing queues a close frame, waits for the peer's,
 * then calls CloseNow, which wakes the waiters. The flags have no lock and are checked again after
 * waiting, so everything must run on the stream's executor.
 */
#include "wsframe/ws_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <chrono>
#include <cstring>

#include "wsframe/frame_packer.h"

namespace rerudad::wsframe {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kWriteDeadline = 45s;
constexpr auto kCloseDeadline = 1s;
// Reported when the peer's close carries no code. It is not sent back: the echo is then empty too.
constexpr std::uint16_t kNoStatus = 1005;

corvane::Error wsError(std::string_view what) {
  return corvane::Error("websocket: " + std::string(what));
}

}  // namespace

// The timer takes its executor from stream_, not from the moved-from parameter, so stream_ must
// stay declared before write_timer_. The buffer starts uninitialized; only [begin_, end_) holds
// data.
WsClient::WsClient(std::unique_ptr<ByteStream> stream, std::span<const std::uint8_t> already_read)
    : stream_(std::move(stream)),
      rbuf_(new std::uint8_t[kReceiveBuffer]),
      write_timer_(stream_->get_executor()) {
  // The handshake reads the answer's header (at most 8 KiB) in 4 KiB steps, so what came after
  // it is far smaller than the buffer.
  end_ = std::min(already_read.size(), kReceiveBuffer);
  if (end_ > 0) std::memcpy(rbuf_.get(), already_read.data(), end_);
}

WsClient::~WsClient() = default;

asio::awaitable<corvane::Result<WsClient::Message>> WsClient::Read(std::size_t limit) {
  // After Close only the closing handshake reads; a reader that comes later learns it is over.
  if (closing_) co_return std::unexpected(wsError("the connection was closed"));
  auto self = shared_from_this();
  // Tells closeHandshake that the buffer has a reader, so that it waits for read_ended_ instead of
  // parsing the same bytes at the same time.
  reading_ = true;
  auto got = co_await readMessage(limit);
  reading_ = false;
  read_ended_.notify_all();
  co_return got;
}

// Does one receive, after making sure `need` bytes counted from begin_ fit in the buffer; callers
// parse again and come back if it was not enough. With begin_ at 131000 and a need of 200, 131200
// exceeds 131072, so the unread bytes move to the front. That makes earlier spans into the buffer
// stale. `need` must not exceed kReceiveBuffer.
asio::awaitable<boost::system::error_code> WsClient::fill(std::size_t need) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (begin_ + need > kReceiveBuffer) {
    std::memmove(rbuf_.get(), rbuf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto got = co_await stream_->read_some(asio::buffer(rbuf_.get() + end_, kReceiveBuffer - end_));
  if (got.ec) co_return got.ec;
  end_ += got.n;
  co_return boost::system::error_code{};
}

asio::awaitable<corvane::Result<WsClient::Message>> WsClient::readMessage(std::size_t limit) {
  // Keeps a data frame with its header within the receive buffer, as fill could not make room for
  // a larger one.
  limit = std::min(limit, kReceiveBuffer - kMaxClientHeader);
  auto transportError = [this](const boost::system::error_code& ec) {
    if (closing_) return wsError("the connection was closed");
    return wsError(ec.message());
  };
  while (true) {
    std::span<const std::uint8_t> avail(rbuf_.get() + begin_, end_ - begin_);
    auto parsed = ParseFrameHeader(avail);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (!parsed->has_value()) {
      if (auto ec = co_await fill(kMaxClientHeader)) co_return std::unexpected(transportError(ec));
      continue;
    }
    const FrameHeader h = **parsed;
    // Control frames may come between the fragments of a message, so they skip these checks and
    // leave the assembly as it is.
    if (!IsControl(h.opcode)) {
      if (h.opcode == Opcode::kContinuation && !assembling_) {
        co_return std::unexpected(wsError("a continuation frame outside a message"));
      }
      if (h.opcode != Opcode::kContinuation && assembling_) {
        co_return std::unexpected(wsError("a new message inside a fragmented one"));
      }
      const std::size_t so_far = assembling_ ? message_.size() : 0;
      // Refused from the header alone, before the payload is received. With a limit of 1000 and
      // 700 bytes assembled, a fragment of 300 passes and one of 301 does not. Subtracting avoids
      // overflow in a sum with a huge announced length.
      if (h.payload_length > limit - so_far) co_return std::unexpected(wsError("message too big"));
    }
    const std::size_t total = h.header_size + static_cast<std::size_t>(h.payload_length);
    if (avail.size() < total) {
      if (auto ec = co_await fill(total)) co_return std::unexpected(transportError(ec));
      continue;
    }
    std::span<std::uint8_t> payload(rbuf_.get() + begin_ + h.header_size,
                                    static_cast<std::size_t>(h.payload_length));
    // Marks the frame as consumed, but its bytes stay in place until the next fill. That is why a
    // returned payload lasts only until the next Read.
    begin_ += total;
    if (IsControl(h.opcode)) {
      if (auto ok = co_await onControl(h, payload); !ok) co_return std::unexpected(ok.error());
      continue;
    }
    if (!assembling_ && h.fin) co_return Message{h.opcode, payload};
    if (!assembling_) {
      assembling_ = true;
      assembling_opcode_ = h.opcode;
      // Cleared when a message starts, not when one ends, because the message returned last may
      // still point here.
      message_.clear();
    }
    message_.insert(message_.end(), payload.begin(), payload.end());
    if (h.fin) {
      assembling_ = false;
      co_return Message{assembling_opcode_, message_};
    }
  }
}

asio::awaitable<corvane::Result<void>> WsClient::onControl(const FrameHeader& h,
                                                           std::span<std::uint8_t> payload) {
  switch (h.opcode) {
    case Opcode::kPing:
      if (close_sent_) co_return corvane::Result<void>{};  // nothing may follow our close
      queueControl(Opcode::kPong, payload);
      // A writer busy with a batch sends the pong right after it.
      if (!writing_) co_await send({});
      co_return corvane::Result<void>{};
    case Opcode::kPong:
      co_return corvane::Result<void>{};
    default:
      break;
  }
  // A close message.
  if (payload.size() == 1) co_return std::unexpected(wsError("a close message of one byte"));
  // The code is big-endian: 0x03 0xE8 is 3 * 256 + 232 = 1000. Followed by "bye", it ends reading
  // with "closed by the peer (1000 bye)".
  const std::uint16_t code =
      payload.size() >= 2 ? static_cast<std::uint16_t>((payload[0] << 8) | payload[1]) : kNoStatus;
  std::string reason(payload.size() > 2 ? reinterpret_cast<const char*>(payload.data()) + 2 : "",
                     payload.size() > 2 ? payload.size() - 2 : 0);
  peer_closed_ = true;
  peer_close_reason_ = reason;
  if (closing_) {
    // The answer to our own close.
    co_return std::unexpected(wsError("the connection was closed"));
  }
  if (!close_sent_) {
    // Echo the status code, as the protocol asks.
    queueControl(Opcode::kClose, payload.first(std::min<std::size_t>(payload.size(), 2)));
    // Set when the close is queued, not when it is written, so a batch still waiting for its turn
    // is refused.
    close_sent_ = true;
    if (!writing_) co_await send({});
  }
  co_return std::unexpected(wsError("closed by the peer (" + std::to_string(code) +
                                    (reason.empty() ? std::string() : " " + reason) + ")"));
}

void WsClient::queueControl(Opcode opcode, std::span<const std::uint8_t> payload) {
  const std::size_t at = control_.size();
  control_.resize(at + kMaxClientHeader + payload.size());
  const auto key = keys_.Next();
  const auto header = BuildClientHeader(opcode, true, payload.size(), key, control_.data() + at);
  std::uint8_t* body = control_.data() + at + header;
  if (!payload.empty()) std::memcpy(body, payload.data(), payload.size());
  Mask(std::span(body, payload.size()), key);
  // The header's length is known only once it is built, so the frame got the largest room first
  // and is trimmed here: a 6-byte header and 8 bytes of payload leave 14.
  control_.resize(at + header + payload.size());
}

asio::awaitable<boost::system::error_code> WsClient::send(
    std::span<const asio::const_buffer> data) {
  auto self = shared_from_this();
  while (writing_ && !closed_) co_await write_idle_.wait();
  if (closed_) co_return asio::error::make_error_code(asio::error::operation_aborted);
  // Nothing follows a close message: data is refused, queued control frames still go.
  const bool refused = close_sent_ && !data.empty();
  if (refused) data = {};
  if (refused && control_.empty()) {
    co_return asio::error::make_error_code(asio::error::operation_aborted);
  }
  writing_ = true;
  // A peer that stops reading must not hold the writer forever.
  write_started_ = std::chrono::steady_clock::now();
  if (!write_watchdog_armed_) armWriteWatchdog(write_started_ + kWriteDeadline);
  boost::system::error_code ec;
  bool first = true;
  // The swap gives the write its own buffer, so frames queued during it go to control_ without
  // disturbing it. If a ping arrives while the data is being written, the second pass sends the
  // pong and the third finds nothing and ends the loop.
  while (!ec) {
    // Control frames queued before or during the batch go ahead of it or right after it.
    in_flight_.swap(control_);
    control_.clear();
    std::vector<asio::const_buffer> buffers;
    if (!in_flight_.empty()) buffers.push_back(asio::buffer(in_flight_));
    if (first) buffers.insert(buffers.end(), data.begin(), data.end());
    first = false;
    if (buffers.empty()) break;
    ec = co_await stream_->write(buffers);
    in_flight_.clear();
  }
  if (!ec && refused) ec = asio::error::make_error_code(asio::error::operation_aborted);
  // After a pass that found nothing there is no suspension before this line, so no control frame
  // can be left to a writer that has already stopped looking.
  writing_ = false;
  write_idle_.notify_all();
  co_return ec;
}

// One timer for a run of writes, not one per write: when it fires it checks the write in flight
// against that write's own start, and re-arms only for a write still within its time.
void WsClient::armWriteWatchdog(std::chrono::steady_clock::time_point deadline) {
  write_watchdog_armed_ = true;
  write_timer_.expires_at(deadline);
  // The weak pointer keeps a pending timer from holding the client alive.
  write_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->onWriteWatchdog();
  });
}

// If a write starts at 0 s and ends, and another starts at 40 s, the timer fires at 45 s and is
// set again for 85 s. If nothing is being written it stays off until the next send arms it.
void WsClient::onWriteWatchdog() {
  write_watchdog_armed_ = false;
  if (closed_ || !writing_) return;
  const auto deadline = write_started_ + kWriteDeadline;
  if (std::chrono::steady_clock::now() >= deadline) {
    CloseNow();
  } else {
    armWriteWatchdog(deadline);
  }
}

std::uint8_t* WsClient::reserve(std::size_t n) {
  const std::size_t at = send_size_;
  if (at + n > send_capacity_) {
    // Grown in steps to the largest batch seen, never doubled: a batch is at most about 1 MiB.
    constexpr std::size_t kStep = 256 * 1024;
    // Rounds up to whole steps: 300000 bytes need two, so 524288.
    const std::size_t capacity = (at + n + kStep - 1) / kStep * kStep;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (at > 0) std::memcpy(bigger.get(), send_.get(), at);
    send_ = std::move(bigger);
    send_capacity_ = capacity;
  }
  return send_.get() + at;
}

// The piece uses the header's real length, though the largest was reserved. It is not masked: only
// payload is, under a new key with positions counted from 0.
void WsClient::BeginMessage(Opcode opcode, std::size_t size) {
  key_ = keys_.Next();
  position_ = 0;
  const std::size_t at = send_size_;
  const auto header = BuildClientHeader(opcode, true, size, key_, reserve(kMaxClientHeader));
  send_size_ += header;
  pieces_.push_back({nullptr, at, header, false, 0, 0});
}

void WsClient::AppendCopy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t at = send_size_;
  std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
  send_size_ += bytes.size();
  // The position keeps the 4-byte mask in step across pieces: after a first piece of 5 bytes, the
  // next starts at position 5, which is key byte 1.
  pieces_.push_back({nullptr, at, bytes.size(), true, key_, position_});
  position_ += bytes.size();
}

void WsClient::AppendInPlace(std::span<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Only the pointer is noted. Masking waits for SendBatch, so a batch that is dropped leaves the
  // caller's bytes unchanged.
  pieces_.push_back({bytes.data(), 0, bytes.size(), true, key_, position_});
  position_ += bytes.size();
}

std::span<std::uint8_t> WsClient::AddMessage(Opcode opcode, std::size_t size) {
  BeginMessage(opcode, size);
  const std::size_t at = send_size_;
  reserve(size);
  send_size_ += size;
  if (size > 0) pieces_.push_back({nullptr, at, size, true, key_, 0});
  // Taken after reserve, which may have moved the buffer; a later reserve may move it again and
  // leave this room stale.
  return std::span(send_.get() + at, size);
}

void WsClient::DropBatch() {
  pieces_.clear();
  send_size_ = 0;
}

asio::awaitable<corvane::Result<void>> WsClient::SendBatch() {
  auto self = shared_from_this();
  // Masked just before the write, so that AddMessage's room may be filled until now; runs of
  // send_ that follow each other go out as one buffer.
  gather_.clear();
  for (const auto& p : pieces_) {
    std::uint8_t* data = p.outside != nullptr ? p.outside : send_.get() + p.at;
    if (p.mask) Mask(std::span(data, p.size), p.key, p.position);
    // Two messages from AddMessage make four pieces but one buffer, as headers and payloads lie
    // end to end in send_. A payload sent in place breaks the run.
    if (p.outside == nullptr && !gather_.empty() &&
        static_cast<const std::uint8_t*>(gather_.back().data()) + gather_.back().size() == data) {
      gather_.back() = asio::const_buffer(gather_.back().data(), gather_.back().size() + p.size);
    } else {
      gather_.emplace_back(data, p.size);
    }
  }
  pieces_.clear();
  auto ec = co_await send(gather_);
  gather_.clear();
  // Reset only now, because the write was reading from send_; a failed batch is forgotten as well.
  send_size_ = 0;
  if (ec) {
    if (closing_ || close_sent_) co_return std::unexpected(wsError("the connection was closed"));
    co_return std::unexpected(wsError(ec.message()));
  }
  co_return corvane::Result<void>{};
}

// Messages already added but not yet sent go out ahead of these, in the same batch.
asio::awaitable<corvane::Result<void>> WsClient::Write(
    Opcode opcode, std::span<const std::span<const std::uint8_t>> messages) {
  for (auto m : messages) {
    auto room = AddMessage(opcode, m.size());
    if (!m.empty()) std::memcpy(room.data(), m.data(), m.size());
  }
  co_return co_await SendBatch();
}

void WsClient::Close() {
  if (closing_) return;
  closing_ = true;
  asio::co_spawn(
      get_executor(),
      [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->closeHandshake(); },
      asio::detached);
}

asio::awaitable<void> WsClient::closeHandshake() {
  const auto until = std::chrono::steady_clock::now() + kCloseDeadline;
  asio::steady_timer deadline(get_executor(), until);
  // Closing the socket sets closed_ and wakes the waiters, which ends the loops below when the
  // peer stays silent.
  deadline.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->CloseNow();
  });
  if (!close_sent_ && !closed_) {
    static constexpr std::uint8_t kNormal[] = {0x03, 0xE8, 'n', 'o', 'r', 'm', 'a', 'l'};
    queueControl(Opcode::kClose, kNormal);
    close_sent_ = true;
    // A busy writer sends it after its batch; otherwise it goes now.
    while (writing_ && !closed_) co_await write_idle_.wait(until);
    // An empty queue means that the busy writer has already taken the close frame.
    if (!closed_ && !control_.empty()) co_await send({});
  }
  // Wait for the peer's answering close, reading it here when no one else reads.
  while (!peer_closed_ && !closed_) {
    if (reading_) {
      co_await read_ended_.wait(until);
      continue;
    }
    reading_ = true;
    // Data messages still arriving are dropped. The peer's close comes back as an error, which
    // ends the loop like any failure.
    auto got = co_await readMessage(kMaxMessage);
    reading_ = false;
    if (!got) break;
  }
  deadline.cancel();
  CloseNow();
}

void WsClient::CloseNow() {
  if (closed_) return;
  // Set before the signals, since the woken coroutines check it to decide whether to stop.
  closed_ = true;
  write_timer_.cancel();
  stream_->Close();
  write_idle_.notify_all();
  read_ended_.notify_all();
}

}  // namespace rerudad::wsframe

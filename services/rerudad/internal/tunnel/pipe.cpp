#include "tunnel/pipe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tunnel/handoff.h"
#include "wsframe/move_socket.h"

namespace rerudad::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::shared_ptr<Pipe> Pipe::Make(std::shared_ptr<yamux::Stream> stream, tcp::socket destination,
                                 asio::any_io_executor session, asio::any_io_executor worker,
                                 std::shared_ptr<ChunkBudget> budget) {
  return std::make_shared<Pipe>(Key{}, std::move(stream), std::move(destination),
                                std::move(session), std::move(worker), std::move(budget));
}

Pipe::Pipe(Key, std::shared_ptr<yamux::Stream> stream, tcp::socket destination,
           asio::any_io_executor session, asio::any_io_executor worker,
           std::shared_ptr<ChunkBudget> budget)
    : session_(std::move(session)),
      worker_(std::move(worker)),
      budget_(std::move(budget)),
      stream_(std::move(stream)) {
  for (auto& slot : slots_) {
    slot.data = std::make_unique_for_overwrite<char[]>(kSmallChunk);
    slot.capacity = kSmallChunk;
  }
  // The socket moves to the worker's reactor; nothing is pending on it yet. Should that fail,
  // it is closed: the first read fails and both directions end.
  if (wsframe::MoveSocket(destination, worker_)) {
    unstarted_.emplace(worker_);
  } else {
    unstarted_.emplace(std::move(destination));
  }
  for (std::size_t slot = 0; slot < kSlots; ++slot) emptyInbound_.push_back(slot);
}

Pipe::~Pipe() { releaseChunks(); }

void Pipe::releaseChunks() {
  for (auto& slot : slots_) {
    if (slot.capacity == kLargeChunk) budget_->Give(kLargeChunk - kSmallChunk);
    slot.data.reset();
    slot.capacity = 0;
  }
}

// A large chunk needs a quarter of the hand-overs per byte, but with many streams large chunks
// would cost more memory than they gain: the budget decides who gets them. The new chunk's pages
// are only touched as reads fill them.
void Pipe::fitSlot(Slot& slot) {
  const std::size_t want = wantLarge_ && budget_ ? kLargeChunk : kSmallChunk;
  if (slot.capacity == want) return;
  if (want == kLargeChunk) {
    if (!budget_->TryTake(kLargeChunk - kSmallChunk)) return;
  } else {
    budget_->Give(kLargeChunk - kSmallChunk);
  }
  slot.data.reset();
  slot.data = std::make_unique_for_overwrite<char[]>(want);
  slot.capacity = want;
}

// Both ways go through Handoff, so one wake-up of the other thread carries every stream's news
// of the sender's round; it keeps each direction's order, which Run relies on.
template <class F>
void Pipe::toWorker(F f) {
  Handoff(session_, worker_, [self = shared_from_this(), f = std::move(f)]() mutable {
    f(*self);
    self->workerWake_.notify_all();
  });
}

template <class F>
void Pipe::toSession(F f) {
  Handoff(worker_, session_, [self = shared_from_this(), f = std::move(f)]() mutable {
    f(*self);
    self->sessionWake_.notify_all();
  });
}

void Pipe::Abort() {
  if (!stream_) return;  // Run has ended
  toWorker([](Pipe& p) {
    p.aborted_ = true;
    if (p.destination_ != nullptr) {
      boost::system::error_code ignored;
      p.destination_->close(ignored);
    }
  });
  asio::co_spawn(
      session_, [stream = stream_]() -> asio::awaitable<void> { co_await stream->CloseWrite(); },
      asio::detached);
  stream_->SetReadDeadline(std::chrono::steady_clock::now());
}

asio::awaitable<void> Pipe::Run() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  asio::co_spawn(worker_, workerSide(std::move(*unstarted_)), [self](std::exception_ptr) {
    self->toSession([](Pipe& p) { p.workerDone_ = true; });
  });
  unstarted_.reset();
  co_await (toService() && toDestination());
  // Posts from the worker arrive in order, so nothing of it comes after this.
  while (!workerDone_) co_await sessionWake_.wait();
  stream_.reset();
  releaseChunks();
}

// Destination to service: the worker reads the next chunk while the one before waits here for
// the tunnel.
asio::awaitable<void> Pipe::toService() {
  bool failed = false, writeFailed = false;
  for (;;) {
    while (filled_.empty()) co_await sessionWake_.wait();
    const Chunk chunk = filled_.front();
    filled_.pop_front();
    if (chunk.size > 0) {
      // The chunk is read again only once refilled, so the tunnel may mask it in place.
      auto written = co_await stream_->WriteConsuming(asio::buffer(chunk.data, chunk.size));
      if (!written) {
        failed = writeFailed = true;
        break;
      }
    }
    if (chunk.error) {
      failed = chunk.error != asio::error::eof;
      break;
    }
    toWorker([slot = chunk.slot](Pipe& p) {
      // So that an idle pipe gives back its large chunks at once; once the worker's side has
      // ended, the slots are the session's to free.
      if (p.destination_ != nullptr) p.fitSlot(p.slots_[slot]);
      p.emptyInbound_.push_back(slot);
    });
  }
  toWorker([](Pipe& p) { p.inboundClosed_ = true; });
  // A failed write into the stream ends the reading at once, so that a reader blocked on a
  // quiet destination ends too.
  if (writeFailed) {
    co_await stream_->CloseWrite();
    Abort();
  }
  co_await stream_->CloseWrite();
  if (failed) Abort();
}

// Service to destination: one lend of the stream's buffer out at a time; what arrives while the
// worker writes goes out with the next one.
asio::awaitable<void> Pipe::toDestination() {
  bool shutdown = false;
  while (!destinationFailed_) {
    auto lent = co_await stream_->Lend();
    if (!lent) {
      Abort();
      break;
    }
    if (lent->size == 0) {
      shutdown = true;
      break;
    }
    written_.reset();
    toWorker([lent = std::move(*lent)](Pipe& p) mutable {
      p.queuedOutbound_.push_back({std::move(lent)});
    });
    while (!written_ && !destinationFailed_) co_await sessionWake_.wait();
    // A failed write consumes nothing; the abort that came with it ends the stream.
    stream_->Consume(written_.value_or(0));
  }
  toWorker([shutdown](Pipe& p) { p.queuedOutbound_.push_back({{}, true, shutdown}); });
}

asio::awaitable<void> Pipe::workerSide(tcp::socket destination) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  destination_ = &destination;
  struct Detach {
    Pipe& p;
    ~Detach() { p.destination_ = nullptr; }
  } detach{*this};
  if (aborted_) {
    boost::system::error_code ignored;
    destination.close(ignored);
  }
  co_await (readDestination(destination) && writeDestination(destination));
  boost::system::error_code ignored;
  destination.close(ignored);
}

asio::awaitable<void> Pipe::readDestination(tcp::socket& destination) {
  for (;;) {
    while (emptyInbound_.empty() && !inboundClosed_) co_await workerWake_.wait();
    if (inboundClosed_) co_return;  // the session's side gave up
    const std::size_t index = emptyInbound_.front();
    emptyInbound_.pop_front();
    Slot& slot = slots_[index];
    fitSlot(slot);
    auto [ec, n] = co_await destination.async_read_some(
        asio::buffer(slot.data.get(), slot.capacity), kUseTuple);
    // A full chunk asks for a large one next; a short read that a small one would have held
    // gives the large ones back.
    if (n == slot.capacity) {
      wantLarge_ = true;
    } else if (n < kSmallChunk) {
      wantLarge_ = false;
    }
    toSession(
        [chunk = Chunk{index, slot.data.get(), n, ec}](Pipe& p) { p.filled_.push_back(chunk); });
    if (ec) co_return;
  }
}

asio::awaitable<void> Pipe::writeDestination(tcp::socket& destination) {
  for (;;) {
    while (queuedOutbound_.empty()) co_await workerWake_.wait();
    Outbound out = std::move(queuedOutbound_.front());
    queuedOutbound_.pop_front();
    if (out.end) {
      if (out.shutdown) {
        boost::system::error_code ignored;
        destination.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    auto [ec, written] = co_await destination.async_write_some(out.lent.spans, kUseTuple);
    if (ec) {
      boost::system::error_code ignored;
      destination.close(ignored);
      toSession([](Pipe& p) {
        p.destinationFailed_ = true;
        p.Abort();
      });
      co_return;
    }
    toSession([written](Pipe& p) { p.written_ = written; });
  }
}

}  // namespace rerudad::tunnel

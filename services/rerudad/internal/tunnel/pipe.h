#pragma once
// `Pipe`: copies one stream's bytes to and from its destination socket, both ways, until both
// directions end. The stream stays on the session's executor; the socket and its reads and
// writes run on a worker's. The two sides talk through per-side queues, by posting to the other
// executor, so no lock is held across a wait:
// - from the destination, the worker reads into chunks (two in flight) that the session writes
//   into the stream and hands back (the write may mask a chunk in place, so a chunk is only ever
//   refilled after it, never read again). Chunks are small; while the destination fills them, the
//   worker reads into large ones instead, as far as the connector's ChunkBudget allows, and
//   makes them small again once its reads come back short; when Run ends, the chunks are freed
//   and the budget's bytes given back;
// - to the destination, the session lends the worker what the stream has buffered (Stream::Lend,
//   no copy), the worker writes it with one gathering write and reports how much went out, and
//   only then does the session consume that much, which is what re-opens the peer's window.
//   One lend is out at a time; it holds the buffer's memory, so a reset or abort while the
//   worker writes frees nothing the worker reads, and Run ends only once the worker is done.
//
// A direction ends as it always did: the destination's EOF half-closes the stream (FIN); the
// peer's FIN shuts the destination's sending side; an error on either end aborts both
// directions. `Abort` ends both at once: the socket is closed and the stream half-closed (FIN,
// not a reset, so what was written still arrives) and its pending read returns.
//
// Make, Run and Abort are for the session's executor; Run once. `session` and `worker` may be the
// same executor.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tunnel/chunk_budget.h"
#include "yamux/signal.h"
#include "yamux/stream.h"

namespace rerudad::tunnel {

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  static constexpr std::size_t kSlots = 2;                // chunks in flight from the destination
  static constexpr std::size_t kSmallChunk = 32 * 1024;   // one DATA frame's payload
  static constexpr std::size_t kLargeChunk = 128 * 1024;  // with the budget's bytes

  // Without a `budget`, every chunk stays small.
  static std::shared_ptr<Pipe> Make(std::shared_ptr<yamux::Stream> stream,
                                    boost::asio::ip::tcp::socket destination,
                                    boost::asio::any_io_executor session,
                                    boost::asio::any_io_executor worker,
                                    std::shared_ptr<ChunkBudget> budget = nullptr);

  boost::asio::awaitable<void> Run();
  void Abort();

  struct Key {
   private:
    friend class Pipe;
    Key() = default;
  };
  Pipe(Key, std::shared_ptr<yamux::Stream> stream, boost::asio::ip::tcp::socket destination,
       boost::asio::any_io_executor session, boost::asio::any_io_executor worker,
       std::shared_ptr<ChunkBudget> budget);
  ~Pipe();

 private:
  // A chunk's memory; it belongs to the side that holds its slot number.
  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
  };
  struct Chunk {
    std::size_t slot = 0;
    char* data = nullptr;
    std::size_t size = 0;
    boost::system::error_code error;
  };
  struct Outbound {
    yamux::Stream::Lent lent;
    bool end = false;       // no more lends
    bool shutdown = false;  // with end: the peer half-closed, so the destination's send side is
  };

  void fitSlot(Slot& slot);  // the worker's, before it reads into `slot`
  void releaseChunks();      // once neither side uses a slot
  template <class F>
  void toWorker(F f);
  template <class F>
  void toSession(F f);

  boost::asio::awaitable<void> toService();
  boost::asio::awaitable<void> toDestination();
  boost::asio::awaitable<void> workerSide(boost::asio::ip::tcp::socket destination);
  boost::asio::awaitable<void> readDestination(boost::asio::ip::tcp::socket& destination);
  boost::asio::awaitable<void> writeDestination(boost::asio::ip::tcp::socket& destination);

  const boost::asio::any_io_executor session_;
  const boost::asio::any_io_executor worker_;
  const std::shared_ptr<ChunkBudget> budget_;
  std::array<Slot, kSlots> slots_;
  std::optional<boost::asio::ip::tcp::socket> unstarted_;  // moves to the worker in Run

  // The session's side (its executor only).
  std::shared_ptr<yamux::Stream> stream_;  // dropped when Run ends
  std::deque<Chunk> filled_;               // read from the destination, to write to the stream
  std::optional<std::size_t> written_;     // of the lend out with the worker, once it reports
  bool destinationFailed_ = false;
  bool workerDone_ = false;
  yamux::detail::Signal sessionWake_;

  // The worker's side (its executor only).
  boost::asio::ip::tcp::socket* destination_ = nullptr;  // while the worker side runs
  bool aborted_ = false;
  std::deque<std::size_t> emptyInbound_;
  bool wantLarge_ = false;  // the last read filled its chunk, or a large one mostly
  bool inboundClosed_ = false;
  std::deque<Outbound> queuedOutbound_;
  yamux::detail::Signal workerWake_;
};

}  // namespace rerudad::tunnel

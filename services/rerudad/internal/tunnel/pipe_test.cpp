// The copy between a stream and its destination, with the stream on the session's thread and the
// socket on a worker's: many streams byte-exact both ways at once, the destination's EOF closing
// only its direction, and Abort ending both directions. Each side runs on its own thread, as in
// the connector, so that ThreadSanitizer sees every hand-over.

#include "tunnel/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "tunnel/chunk_budget.h"
#include "tunnel/workers.h"
#include "yamux/session.h"
#include "yamux/tcp_transport.h"

namespace rerudad::tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kPiece = 32768;
constexpr std::size_t kPeriod = 65521;  // prime, so no chunk size lines the pattern up again

// Stream `index`'s byte at `offset` and the bytes after it (at least kPiece of them).
const char* expected(std::size_t index, std::size_t offset) {
  static const std::vector<char> table = [] {
    std::vector<char> t(kPeriod + kPiece);
    std::uint32_t x = 2463534242u;
    for (auto& c : t) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::memcpy(t.data() + kPeriod, t.data(), kPiece);
    return t;
  }();
  return table.data() + (offset + index * 977) % kPeriod;
}

// One io_context on its own thread.
struct Loop {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  asio::any_io_executor ex() { return ioc.get_executor(); }
  void stop() {
    guard.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  ~Loop() { stop(); }
};

// Runs `f` on `ex` and waits for it.
template <class F>
void on(asio::any_io_executor ex, F f) {
  std::promise<void> done;
  asio::post(ex, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

struct Outcome {
  std::size_t received = 0;
  std::optional<std::size_t> mismatch;
  bool finished = false;
};

asio::awaitable<void> sendPattern(std::shared_ptr<yamux::Stream> stream, std::size_t index,
                                  std::size_t bytes) {
  for (std::size_t off = 0; off < bytes; off += kPiece) {
    const std::size_t n = std::min(kPiece, bytes - off);
    if (!co_await stream->Write(asio::buffer(expected(index, off), n))) co_return;
  }
  co_await stream->CloseWrite();
}

// Reads to the stream's end, comparing with the pattern.
asio::awaitable<void> checkPattern(std::shared_ptr<yamux::Stream> stream, std::size_t index,
                                   Outcome* out) {
  std::vector<char> buf(kPiece);
  for (;;) {
    auto n = co_await stream->read_some(asio::buffer(buf));
    if (!n || *n == 0) break;
    if (!out->mismatch && std::memcmp(buf.data(), expected(index, out->received), *n) != 0) {
      for (std::size_t i = 0; i < *n; ++i) {
        if (buf[i] != expected(index, out->received)[i]) {
          out->mismatch = out->received + i;
          break;
        }
      }
    }
    out->received += *n;
  }
}

// The pipes the session made (on its thread); the first one is announced.
struct Pipes {
  std::vector<std::shared_ptr<Pipe>> all;
  std::promise<std::shared_ptr<Pipe>> first;
  std::promise<void> firstEnded;        // the first pipe's Run returned
  std::optional<int> sendBuffer;        // SO_SNDBUF of the sockets to the destination
  std::shared_ptr<ChunkBudget> budget;  // for every pipe, if set
  std::atomic<std::size_t> ended{0};    // pipes whose Run returned
  bool empty() const { return all.empty(); }
};

class PipeTest : public ::testing::Test {
 protected:
  using Destination = std::function<asio::awaitable<void>(tcp::socket)>;

  // A listener on `destinationLoop_` that runs `serve` for every connection, and the two
  // sessions of a socket pair: the client on `clientLoop_`, the server on `sessionLoop_`, whose
  // accepted streams are piped to the listener through `workers_`.
  // `receiveBuffer`: SO_RCVBUF of the destination's sockets.
  void start(Destination serve, std::optional<int> receiveBuffer = std::nullopt) {
    acceptor_.emplace(destinationLoop_.ex(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (receiveBuffer) acceptor_->set_option(tcp::socket::receive_buffer_size(*receiveBuffer));
    asio::co_spawn(destinationLoop_.ex(), listen(&*acceptor_, std::move(serve)), asio::detached);
    tcp::acceptor pair(sessionLoop_.ex(), {asio::ip::address_v4::loopback(), 0});
    tcp::socket a(clientLoop_.ex()), b(sessionLoop_.ex());
    a.connect(pair.local_endpoint());
    pair.accept(b);
    yamux::Config config;
    config.EnableKeepalive = false;
    on(clientLoop_.ex(), [&] {
      client_ =
          yamux::Session::Start(yamux::MakeTcpTransport(std::move(a)), yamux::Role::kClient, config)
              .value();
    });
    on(sessionLoop_.ex(), [&] {
      server_ =
          yamux::Session::Start(yamux::MakeTcpTransport(std::move(b)), yamux::Role::kServer, config)
              .value();
      asio::co_spawn(sessionLoop_.ex(),
                     acceptStreams(server_, acceptor_->local_endpoint(), &workers_, &pipes_),
                     asio::detached);
    });
  }

  void TearDown() override {
    if (server_) on(sessionLoop_.ex(), [&] { server_->Close(); });
    if (client_) on(clientLoop_.ex(), [&] { client_->Close(); });
    clientLoop_.stop();
    sessionLoop_.stop();
    destinationLoop_.stop();
    workers_.Stop();
  }

  static asio::awaitable<void> listen(tcp::acceptor* acceptor, Destination serve) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> pipeOne(std::shared_ptr<yamux::Stream> stream,
                                       tcp::endpoint destination, Workers* workers, Pipes* pipes) {
    const auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex, destination.protocol());
    if (pipes->sendBuffer) {
      socket.set_option(tcp::socket::send_buffer_size(*pipes->sendBuffer));
    }
    if (auto [ec] = co_await socket.async_connect(destination, kUseTuple); ec) {
      stream->Reset();
      co_return;
    }
    auto pipe = Pipe::Make(stream, std::move(socket), ex, workers->Next(ex), pipes->budget);
    const bool first = pipes->empty();
    if (first) pipes->first.set_value(pipe);
    pipes->all.push_back(pipe);
    co_await pipe->Run();
    if (first) pipes->firstEnded.set_value();
    pipes->ended.fetch_add(1);
    co_await stream->CloseWrite();
  }

  static asio::awaitable<void> acceptStreams(std::shared_ptr<yamux::Session> server,
                                             tcp::endpoint destination, Workers* workers,
                                             Pipes* pipes) {
    for (;;) {
      auto stream = co_await server->Accept();
      if (!stream) co_return;
      asio::co_spawn(server->Executor(), pipeOne(*stream, destination, workers, pipes),
                     asio::detached);
    }
  }

  // Opens a stream from the client; waits for it.
  std::shared_ptr<yamux::Stream> open() {
    std::promise<std::shared_ptr<yamux::Stream>> opened;
    asio::co_spawn(
        clientLoop_.ex(),
        [](std::shared_ptr<yamux::Session> s) -> asio::awaitable<std::shared_ptr<yamux::Stream>> {
          auto stream = co_await s->Open();
          co_return stream ? *stream : nullptr;
        }(client_),
        [&](std::exception_ptr, std::shared_ptr<yamux::Stream> stream) {
          opened.set_value(stream);
        });
    auto future = opened.get_future();
    return future.wait_for(10s) == std::future_status::ready ? future.get() : nullptr;
  }

  Workers workers_{4};
  Loop destinationLoop_, sessionLoop_, clientLoop_;
  std::optional<tcp::acceptor> acceptor_;
  std::shared_ptr<yamux::Session> client_, server_;
  Pipes pipes_;
};

// Echoes what arrives, reading at most `piece` bytes at a time.
asio::awaitable<void> echoIn(tcp::socket socket, std::size_t piece) {
  std::vector<char> buf(piece);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) break;
    if (auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kUseTuple);
        wec) {
      break;
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> echo(tcp::socket socket) { return echoIn(std::move(socket), kPiece); }

// Opens a stream from the client, sends `bytes` of the pattern and checks the echo to its end.
asio::awaitable<void> roundTrip(std::shared_ptr<yamux::Session> s, std::size_t index,
                                std::size_t bytes, Outcome* out) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = co_await s->Open();
  if (!stream) co_return;
  co_await (sendPattern(*stream, index, bytes) && checkPattern(*stream, index, out));
  out->finished = true;
}

TEST_F(PipeTest, ManyStreamsEchoByteExactBothWaysAtOnce) {
  constexpr std::size_t kStreams = 256, kBytes = 4u << 20;
  start(echo);
  std::vector<Outcome> outcomes(kStreams);
  std::promise<void> all;
  std::size_t finished = 0;  // on the client's thread
  on(clientLoop_.ex(), [&] {
    for (std::size_t i = 0; i < kStreams; ++i) {
      asio::co_spawn(clientLoop_.ex(), roundTrip(client_, i, kBytes, &outcomes[i]),
                     [&](std::exception_ptr) {
                       if (++finished == kStreams) all.set_value();
                     });
    }
  });
  ASSERT_EQ(all.get_future().wait_for(240s), std::future_status::ready);
  for (std::size_t i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(outcomes[i].finished) << "stream " << i;
    EXPECT_EQ(outcomes[i].received, kBytes) << "stream " << i;
    EXPECT_EQ(outcomes[i].mismatch, std::nullopt)
        << "stream " << i << " differs at byte " << outcomes[i].mismatch.value_or(0);
  }
}

// The socket to the destination takes a few bytes per write: the smallest buffers both ends, and
// a destination that reads 7 bytes at a time. Every partial write must be consumed exactly.
TEST_F(PipeTest, ADestinationThatTakesAFewBytesPerWriteGetsEveryByteOnce) {
  pipes_.sendBuffer = 1;  // the kernel rounds up to its minimum
  start([](tcp::socket s) { return echoIn(std::move(s), 7); }, 1);
  Outcome outcome;
  std::promise<void> done;
  on(clientLoop_.ex(), [&] {
    asio::co_spawn(clientLoop_.ex(), roundTrip(client_, 5, 300000, &outcome),
                   [&](std::exception_ptr) { done.set_value(); });
  });
  ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.received, 300000u);
  EXPECT_EQ(outcome.mismatch, std::nullopt) << "differs at byte " << outcome.mismatch.value_or(0);
}

// Takes the first bytes, then stops reading until released; then reads to the end and reports
// how many bytes arrived and whether they were the pattern's first ones.
struct Stall {
  std::promise<void> started;
  std::promise<void> release;
  std::promise<std::pair<std::size_t, bool>> ended;
  asio::awaitable<void> operator()(tcp::socket socket) {
    std::vector<char> buf(kPiece);
    std::size_t total = 0;
    bool intact = true;
    bool first = true;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
      intact = intact && std::memcmp(buf.data(), expected(0, total), n) == 0;
      total += n;
      if (first) {
        first = false;
        started.set_value();
        release.get_future().wait();  // this loop serves only this destination
      }
    }
    ended.set_value({total, intact});
  }
};

// The service resets the stream while the destination is stuck, so the worker is writing from
// the lent buffer: the pipe ends once the worker reports back, with no byte out of place.
TEST_F(PipeTest, AResetWhileTheBufferIsLentEndsThePipe) {
  auto stall = std::make_shared<Stall>();
  auto started = stall->started.get_future();
  auto ended = stall->ended.get_future();
  pipes_.sendBuffer = 1;
  start([stall](tcp::socket s) { return (*stall)(std::move(s)); }, 1);
  auto stream = open();
  ASSERT_TRUE(stream);
  on(clientLoop_.ex(),
     [&] { asio::co_spawn(clientLoop_.ex(), sendPattern(stream, 0, 4u << 20), asio::detached); });
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  auto pipe = pipes_.first.get_future();
  ASSERT_EQ(pipe.wait_for(10s), std::future_status::ready);
  on(clientLoop_.ex(), [&] { stream->Reset(); });
  stall->release.set_value();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto [total, intact] = ended.get();
  EXPECT_TRUE(intact);
  EXPECT_LE(total, std::size_t{4u << 20});
  EXPECT_EQ(pipes_.firstEnded.get_future().wait_for(10s), std::future_status::ready);
}

// Sends a greeting, closes its sending side and counts what still arrives until the peer's EOF.
struct HalfCloser {
  std::promise<std::size_t> counted;
  asio::awaitable<void> operator()(tcp::socket socket) {
    co_await asio::async_write(socket, asio::buffer(std::string_view("hello")), kUseTuple);
    socket.shutdown(tcp::socket::shutdown_send);
    std::vector<char> buf(kPiece);
    std::size_t total = 0;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
      total += n;
      if (ec) break;
    }
    counted.set_value(total);
  }
};

TEST_F(PipeTest, DestinationEofClosesOnlyItsDirection) {
  auto closer = std::make_shared<HalfCloser>();
  auto counted = closer->counted.get_future();
  start([closer](tcp::socket s) { return (*closer)(std::move(s)); });
  auto stream = open();
  ASSERT_TRUE(stream);
  std::promise<std::string> greeting;
  constexpr std::size_t kAfter = 1u << 20;
  on(clientLoop_.ex(), [&] {
    asio::co_spawn(
        clientLoop_.ex(),
        [](std::shared_ptr<yamux::Stream> s,
           std::promise<std::string>* got) -> asio::awaitable<void> {
          std::string text;
          std::vector<char> buf(64);
          for (;;) {  // to the stream's end: the destination's EOF arrived as FIN
            auto n = co_await s->read_some(asio::buffer(buf));
            if (!n || *n == 0) break;
            text.append(buf.data(), *n);
          }
          got->set_value(text);
          // The other direction still carries everything.
          co_await sendPattern(s, 1, kAfter);
        }(stream, &greeting),
        asio::detached);
  });
  auto got = greeting.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get(), "hello");
  ASSERT_EQ(counted.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counted.get(), kAfter);
}

// Reads until the connection ends and tells when it did.
struct Sink {
  std::promise<void> ended;
  asio::awaitable<void> operator()(tcp::socket socket) {
    std::vector<char> buf(kPiece);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
    }
    ended.set_value();
  }
};

TEST_F(PipeTest, AbortEndsBothDirections) {
  auto sink = std::make_shared<Sink>();
  auto ended = sink->ended.get_future();
  start([sink](tcp::socket s) { return (*sink)(std::move(s)); });
  auto stream = open();
  ASSERT_TRUE(stream);
  std::promise<bool> finished;  // the stream's read came to its end
  on(clientLoop_.ex(), [&] {
    asio::co_spawn(
        clientLoop_.ex(),
        [](std::shared_ptr<yamux::Stream> s, std::promise<bool>* done) -> asio::awaitable<void> {
          // Some bytes first, so the pipe is copying when it is aborted.
          co_await s->Write(asio::buffer(expected(0, 0), kPiece));
          std::vector<char> buf(64);
          auto n = co_await s->read_some(asio::buffer(buf));
          done->set_value(n && *n == 0);
        }(stream, &finished),
        asio::detached);
  });
  // Wait for the pipe, then abort it from the session's thread.
  auto first = pipes_.first.get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  on(sessionLoop_.ex(), [pipe = first.get()] { pipe->Abort(); });
  auto done = finished.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get()) << "the stream should end with FIN";
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

// Waits up to `limit` for `done` to hold, checking every millisecond.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Round trips of `bytes` each on streams [first, first + count), from the client's thread;
// the future is ready once all have ended.
std::future<void> roundTrips(asio::any_io_executor ex, std::shared_ptr<yamux::Session> client,
                             std::size_t first, std::size_t count, std::size_t bytes,
                             std::vector<Outcome>& outcomes) {
  auto all = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::size_t>(0);  // on the client's thread
  auto future = all->get_future();
  on(ex, [&] {
    for (std::size_t i = first; i < first + count; ++i) {
      asio::co_spawn(ex, roundTrip(client, i, bytes, &outcomes[i]),
                     [all, finished, count](std::exception_ptr) {
                       if (++*finished == count) all->set_value();
                     });
    }
  });
  return future;
}

void expectIntact(const std::vector<Outcome>& outcomes, std::size_t first, std::size_t count,
                  std::size_t bytes) {
  for (std::size_t i = first; i < first + count; ++i) {
    EXPECT_TRUE(outcomes[i].finished) << "stream " << i;
    EXPECT_EQ(outcomes[i].received, bytes) << "stream " << i;
    EXPECT_EQ(outcomes[i].mismatch, std::nullopt)
        << "stream " << i << " differs at byte " << outcomes[i].mismatch.value_or(0);
  }
}

constexpr std::size_t kOneLarge = Pipe::kLargeChunk - Pipe::kSmallChunk;

struct BudgetCase {
  std::size_t cap;
  std::size_t streams;
  std::size_t bytes;
};

void PrintTo(const BudgetCase& c, std::ostream* os) {
  *os << "cap " << c.cap << ", " << c.streams << " streams of " << c.bytes << " bytes";
}

class PipeBudgetTest : public PipeTest, public ::testing::WithParamInterface<BudgetCase> {};

// Large chunks come and go with the destination's pace: whatever the budget and the number of
// streams, the echo is byte-exact, no more than the cap is ever in use, large chunks are used
// whenever the cap has room for one, and every byte is given back once the pipes have ended.
TEST_P(PipeBudgetTest, LargeChunksStayWithinTheBudgetAndAllComeBack) {
  const BudgetCase c = GetParam();
  auto budget = std::make_shared<ChunkBudget>(c.cap);
  pipes_.budget = budget;
  start(echo);
  std::vector<Outcome> outcomes(c.streams);
  auto all = roundTrips(clientLoop_.ex(), client_, 0, c.streams, c.bytes, outcomes);
  ASSERT_EQ(all.wait_for(120s), std::future_status::ready);
  expectIntact(outcomes, 0, c.streams, c.bytes);
  EXPECT_TRUE(eventually([&] { return pipes_.ended.load() == c.streams; }));
  EXPECT_EQ(budget->InUse(), 0u) << "a pipe kept budget after its end";
  EXPECT_LE(budget->Peak(), c.cap);
  if (c.cap >= kOneLarge) {
    EXPECT_GT(budget->Peak(), 0u) << "no stream ever read into a large chunk";
  } else {
    EXPECT_EQ(budget->Peak(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Caps, PipeBudgetTest,
                         ::testing::Values(BudgetCase{1u << 20, 1, 16u << 20},
                                           BudgetCase{1u << 20, 16, 4u << 20},
                                           BudgetCase{kOneLarge, 4, 4u << 20},
                                           BudgetCase{kOneLarge - 1, 2, 2u << 20}));

// Writes `bytes` of stream 0's pattern in one write, then ends its side and waits for the peer's
// end; the reader of such a stream finds its reads always full while it keeps up.
asio::awaitable<void> source(tcp::socket socket, std::size_t bytes) {
  std::vector<char> data(bytes);
  for (std::size_t off = 0; off < bytes; off += kPiece) {
    std::memcpy(data.data() + off, expected(0, off), std::min(kPiece, bytes - off));
  }
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kUseTuple); ec) {
    co_return;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char sink[64];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) break;
  }
}

// Opens a stream, half-closes it and reads what the destination sends, once `release` is ready.
asio::awaitable<void> download(std::shared_ptr<yamux::Session> s, std::shared_future<void> release,
                               Outcome* out) {
  auto stream = co_await s->Open();
  if (!stream) co_return;
  co_await (*stream)->CloseWrite();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (release.wait_for(0s) != std::future_status::ready) {
    timer.expires_after(1ms);
    co_await timer.async_wait(kUseTuple);
  }
  co_await checkPattern(*stream, 0, out);
  out->finished = true;
}

// A stream whose reader stalls holds the budget's one large chunk; the others go on with small
// chunks and finish byte-exact meanwhile, and the stalled one finishes once its reader returns.
TEST_F(PipeTest, AStalledStreamHoldingTheBudgetDoesNotHoldUpTheOthers) {
  constexpr std::size_t kOthers = 8, kBytes = 4u << 20;
  auto budget = std::make_shared<ChunkBudget>(kOneLarge);
  pipes_.budget = budget;
  start([](tcp::socket s) { return source(std::move(s), kBytes); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> now;
  now.set_value();
  const std::shared_future<void> atOnce = now.get_future().share();
  std::vector<Outcome> outcomes(kOthers + 1);
  std::promise<void> stalledDone, othersDone;
  std::size_t othersFinished = 0;  // on the client's thread
  on(clientLoop_.ex(), [&] {
    asio::co_spawn(clientLoop_.ex(), download(client_, released, &outcomes[kOthers]),
                   [&](std::exception_ptr) { stalledDone.set_value(); });
  });
  // Its full reads take the large chunk, and it keeps it once its window is shut.
  ASSERT_TRUE(eventually([&] { return budget->InUse() == kOneLarge; }))
      << "the stalled stream never took the large chunk";

  on(clientLoop_.ex(), [&] {
    for (std::size_t i = 0; i < kOthers; ++i) {
      asio::co_spawn(clientLoop_.ex(), download(client_, atOnce, &outcomes[i]),
                     [&](std::exception_ptr) {
                       if (++othersFinished == kOthers) othersDone.set_value();
                     });
    }
  });
  ASSERT_EQ(othersDone.get_future().wait_for(60s), std::future_status::ready);
  expectIntact(outcomes, 0, kOthers, kBytes);
  EXPECT_FALSE(outcomes[kOthers].finished);
  EXPECT_EQ(budget->InUse(), kOneLarge) << "the stalled stream lost its chunk while stalled";

  release.set_value();
  ASSERT_EQ(stalledDone.get_future().wait_for(60s), std::future_status::ready);
  expectIntact(outcomes, kOthers, 1, kBytes);
  EXPECT_TRUE(eventually([&] { return pipes_.ended.load() == kOthers + 1; }));
  EXPECT_EQ(budget->InUse(), 0u);
  EXPECT_EQ(budget->Peak(), kOneLarge);
}

}  // namespace
}  // namespace rerudad::tunnel

// yamux throughput and open-to-first-byte latency over loopback TCP. Each end runs on its own
// one-thread io_context, so the figures include a real thread hop like the connector's.
//
// Stream protocol shared by our bench server and the Go peer: the first byte is a command;
// 'D' discards until the peer half-closes and then answers the count (8 bytes), 'E' echoes.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "yamux/session.h"
#include "yamux/tcp_transport.h"

#ifdef GO_YAMUX_PEER
#include "go_peer_process.h"
#endif

namespace {

namespace asio = boost::asio;
using rerudad::yamux::Config;
using rerudad::yamux::Role;
using rerudad::yamux::Session;
using rerudad::yamux::Stream;

// Drives a yamux client session from the benchmark thread and times streams opened through it.
// Setup connects the client to a server session in this process or to a Go process. Loop::run then
// hands each iteration's coroutine to the client's thread and blocks until it finishes. In this
// process the far end accepts streams in a loop and gives each its own coroutine, which acts on
// the command byte. Connections are made before the timed loop, so all iterations of a run share
// one connection; BM_RawTcp moves bytes the same way without yamux, for comparison.
constexpr std::size_t kChunk = 64 * 1024;

// An io_context with its own thread. The members are declared in the order they depend on each
// other: the thread starts last, when the context and its work guard exist.
class Loop {
 public:
  // Without the guard, run() would return at once, as no work is queued yet, and later coroutines
  // would never execute.
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    // stop() makes run() return even while coroutines are still suspended, such as a pending
    // Accept; the join must finish before io_ is destroyed.
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  // Runs `make()` on this loop and waits for its result.
  template <typename F>
  auto run(F make) {
    // The future's get() blocks the caller and rethrows what the coroutine threw. Calling this
    // from the loop's own thread would deadlock. `make` lives in this frame until then, so a
    // coroutine lambda may use its captures throughout.
    return asio::co_spawn(io_, make(), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

Config bench_config() {
  Config c;
  c.EnableKeepalive = false;
  return c;
}

// Holds the stream by shared_ptr, since the coroutine is detached and nothing else here keeps it.
// The command byte is read on its own and is not part of the total.
asio::awaitable<void> serve_stream(std::shared_ptr<Stream> s) {
  std::vector<std::uint8_t> buf(kChunk);
  char cmd = 0;
  auto n = co_await s->read_some(asio::buffer(&cmd, 1));
  if (!n || *n == 0) co_return;
  std::uint64_t total = 0;
  while (true) {
    auto got = co_await s->read_some(asio::buffer(buf));
    if (!got || *got == 0) break;
    total += *got;
    if (cmd == 'E' && !co_await s->Write(asio::buffer(buf.data(), *got))) co_return;
  }
  if (cmd == 'D') co_await s->Write(asio::buffer(&total, sizeof total));
  co_await s->CloseWrite();
}

asio::awaitable<void> serve(std::shared_ptr<Session> session) {
  while (true) {
    auto s = co_await session->Accept();
    if (!s) co_return;
    // Detached, so the next Accept does not wait for this stream to end; 64 parallel streams need
    // that.
    asio::co_spawn(session->Executor(), serve_stream(*s), asio::detached);
  }
}

// A client session on its own loop, facing either our server (on a second loop) or the Go peer.
struct Setup {
  // The loops come before the sessions, so they are destroyed after Setup has released its session
  // pointers.
  Loop client_loop;
  std::optional<Loop> server_loop;
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
#ifdef GO_YAMUX_PEER
  std::optional<rerudad::yamux::testing::GoPeerProcess> go;
#endif
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kChunk, 0xA5);

  ~Setup() {
    // Close is posted to the session's own loop rather than called from this thread. The lambda
    // holds its own shared_ptr because the members go away as soon as this body ends.
    if (client) asio::post(client_loop.io(), [c = client] { c->Close(); });
    if (server) asio::post(server_loop->io(), [s = server] { s->Close(); });
  }

  bool ours() {
    server_loop.emplace();
    // Port 0 lets the kernel pick a free port, which local_endpoint() then reports.
    asio::ip::tcp::acceptor acceptor(server_loop->io(), {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket a(client_loop.io());
    // Connecting before accepting on the same thread works because the kernel completes the
    // handshake for a listening socket's queue.
    a.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket b(server_loop->io());
    acceptor.accept(b);
    client = Session::Start(rerudad::yamux::MakeTcpTransport(std::move(a)), Role::kClient,
                            bench_config())
                 .value();
    server = Session::Start(rerudad::yamux::MakeTcpTransport(std::move(b)), Role::kServer,
                            bench_config())
                 .value();
    asio::co_spawn(server_loop->io(), serve(server), asio::detached);
    return true;
  }

  bool go_peer() {
#ifdef GO_YAMUX_PEER
    go.emplace(GO_YAMUX_PEER, std::vector<std::string>{"server"});
    auto line = go->read_line(20000);
    if (!line.starts_with("LISTEN ")) return false;
    asio::ip::tcp::socket a(client_loop.io());
    // The peer's first line carries its port after the seven characters of "LISTEN ", so "LISTEN
    // 4567" connects to 4567.
    a.connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(line.substr(7)))});
    client = Session::Start(rerudad::yamux::MakeTcpTransport(std::move(a)), Role::kClient,
                            bench_config())
                 .value();
    return true;
#else
    return false;
#endif
  }

  // Sends `bytes` through one stream and waits until the far end has counted them all.
  asio::awaitable<bool> transfer(std::size_t bytes) {
    auto s = co_await client->Open();
    if (!s) co_return false;
    char cmd = 'D';
    if (!co_await (*s)->Write(asio::buffer(&cmd, 1))) co_return false;
    // The last write is cut to what remains: 100 KiB would go out as 64 KiB and then 36 KiB. The
    // 64 MiB of the one-stream case is 1024 full chunks.
    for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
      if (!co_await (*s)->Write(asio::buffer(data.data(), std::min(kChunk, bytes - sent)))) {
        co_return false;
      }
    }
    // The far end answers only after this half-close; without it both sides would wait for each
    // other.
    co_await (*s)->CloseWrite();
    // The count comes back once the far end has read everything.
    std::uint8_t buf[16];
    // Counts the bytes of the answer, not the total they carry. The eight bytes may arrive over
    // several reads, so reading goes on until the stream ends.
    std::size_t answer = 0;
    while (true) {
      auto got = co_await (*s)->read_some(asio::buffer(buf));
      if (!got) co_return false;
      if (*got == 0) break;
      answer += *got;
    }
    co_return answer == 8;
  }

  // The counters need no locks, as every transfer runs on the one thread of this loop. They are
  // captured by reference, so this frame must outlive all the transfers, which the final wait
  // ensures.
  asio::awaitable<bool> parallel(int streams, std::size_t bytes_each) {
    auto ex = co_await asio::this_coro::executor;
    int done = 0;
    bool ok = true;
    rerudad::yamux::detail::Signal finished;
    for (int i = 0; i < streams; ++i) {
      asio::co_spawn(
          ex,
          [&, this]() -> asio::awaitable<void> {
            // The await stands on the left so that `ok` is read after it; a failure another stream
            // recorded meanwhile is then kept.
            ok = (co_await transfer(bytes_each)) && ok;
            ++done;
            finished.notify_all();
          },
          asio::detached);
    }
    while (done < streams) co_await finished.wait();
    co_return ok;
  }

  asio::awaitable<bool> open_to_first_byte() {
    auto s = co_await client->Open();
    if (!s) co_return false;
    // Command and payload travel in one write; the echo omits the command, so the one byte read
    // back is the 'x'.
    char out[2] = {'E', 'x'};
    if (!co_await (*s)->Write(asio::buffer(out))) co_return false;
    char in = 0;
    auto n = co_await (*s)->read_some(asio::buffer(&in, 1));
    co_await (*s)->CloseWrite();
    co_return n&&* n == 1;
  }
};

void throughput(benchmark::State& state, bool go, int streams) {
  Setup setup;
  if (!(go ? setup.go_peer() : setup.ours())) {
    state.SkipWithError("the Go peer is not built");
    return;
  }
  // 64 MiB for a single stream, or 2 MiB for each of 64, which makes 128 MiB per iteration.
  const std::size_t per_stream = (streams == 1 ? 64u : 2u) << 20;
  for (auto _ : state) {
    bool ok = setup.client_loop.run([&] { return setup.parallel(streams, per_stream); });
    if (!ok) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streams * per_stream));
}

void BM_Yamux_OneStream(benchmark::State& s) { throughput(s, false, 1); }
void BM_Yamux_64Streams(benchmark::State& s) { throughput(s, false, 64); }
void BM_YamuxToGo_OneStream(benchmark::State& s) { throughput(s, true, 1); }
void BM_YamuxToGo_64Streams(benchmark::State& s) { throughput(s, true, 64); }

void latency(benchmark::State& state, bool go) {
  Setup setup;
  if (!(go ? setup.go_peer() : setup.ours())) {
    state.SkipWithError("the Go peer is not built");
    return;
  }
  // Each iteration opens a new stream on the same session, and its time includes the hop from this
  // thread to the client's loop and back.
  for (auto _ : state) {
    if (!setup.client_loop.run([&] { return setup.open_to_first_byte(); })) {
      state.SkipWithError("open failed");
      return;
    }
  }
}

void BM_Yamux_OpenToFirstByte(benchmark::State& s) { latency(s, false); }
void BM_YamuxToGo_OpenToFirstByte(benchmark::State& s) { latency(s, true); }

// Plain TCP between the same two loops: the ceiling the multiplexer works under.
void BM_RawTcp(benchmark::State& state) {
  Loop a_loop, b_loop;
  asio::ip::tcp::acceptor acceptor(b_loop.io(), {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(a_loop.io());
  a.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket b(b_loop.io());
  acceptor.accept(b);
  a.set_option(asio::ip::tcp::no_delay(true));
  const std::size_t bytes = 64u << 20;
  std::vector<std::uint8_t> data(kChunk, 0xA5);
  for (auto _ : state) {
    // The reader is spawned first because the sending run below blocks this thread, and the sender
    // would stall once the socket buffers filled.
    auto reader = asio::co_spawn(
        b_loop.io(),
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(kChunk);
          std::size_t got = 0;
          while (got < bytes)
            got += co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
          std::uint64_t ack = got;
          co_await asio::async_write(b, asio::buffer(&ack, 8), asio::use_awaitable);
        },
        asio::use_future);
    a_loop.run([&]() -> asio::awaitable<void> {
      // Sends whole chunks only, which fits because 64 MiB is a multiple of kChunk; the reader
      // stops at exactly that count.
      for (std::size_t sent = 0; sent < bytes; sent += kChunk) {
        co_await asio::async_write(a, asio::buffer(data), asio::use_awaitable);
      }
      std::uint64_t ack = 0;
      // Waiting for the acknowledgement makes the time cover delivery, not just handing the bytes
      // to the kernel.
      co_await asio::async_read(a, asio::buffer(&ack, 8), asio::use_awaitable);
    });
    // Rethrows a reader error and ensures the reader is done with `b` before the next iteration
    // uses it.
    reader.get();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

// Real time is used because the work happens on the loops' threads, while the benchmark thread
// mostly waits and uses little CPU time.
BENCHMARK(BM_RawTcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yamux_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yamux_64Streams)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YamuxToGo_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YamuxToGo_64Streams)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yamux_OpenToFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_YamuxToGo_OpenToFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();

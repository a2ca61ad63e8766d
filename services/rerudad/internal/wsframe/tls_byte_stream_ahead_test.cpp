// TlsByteStream running ahead on its own thread: how far it reads ahead, writes that complete
// once queued and a later failure, the wake of a reader that waits for the last buffer, a
// waiting caller going with its context, and writes that completed reaching the peer on close
// (in line too).

#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "wsframe/tls_byte_stream_test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace tls_testing;
using namespace yamux::testing;
using namespace asio::experimental::awaitable_operators;

TEST_F(TlsByteStreamTest, RunningAheadDecryptsBeforeTheReadAndNoFurtherThanTheBound) {
  struct Case {
    const char* name;
    std::size_t total;
    enum { kHold, kCloseNotify, kHangUp } end;  // what the server does after writing
    std::size_t ahead;                          // decrypted before the client reads on, at least
    error_code last;                            // the read after all the bytes
  };
  // Each of the four plaintext buffers holds one receive's whole records, at least one record
  // however the receives come (one record each when the peer's bytes trickle in), so what is
  // sure to be read ahead is four records.
  constexpr std::size_t kRecord = 16 * 1024;
  constexpr std::size_t kSure = 4 * kRecord;
  const Case cases[] = {
      // Every byte the peer wrote before the first read, with no read waiting for the socket.
      {"under the bound", kSure, Case::kHold, kSure - 1, {}},
      // More than fits: the stream stops reading the socket until the reader makes room.
      {"over the bound", 32 * 1024 * 1024, Case::kHold, kSure - 1, {}},
      // What follows the bytes ends the reads after them. Only four records are sure to be read
      // ahead here too: when the peer's bytes come in more than four receives, the buffers are
      // full before the last record (seen under a loaded sanitizer run: 98,303 of 99,999).
      {"then close_notify", 100000, Case::kCloseNotify, kSure - 1, asio::error::eof},
      {"then a hang-up", 100000, Case::kHangUp, kSure - 1, ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest(
        [&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto server_ctx = ServerContext();
          auto client_ctx = ClientContext();
          auto conn = co_await Connect(ex, client_ctx, server_ctx, {.run_ahead = true});
          CO_ASSERT(conn.client);
          auto& client = *conn.client;
          const auto data = Pattern(c.total, 5);
          auto server = [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(*conn.server, asio::buffer(data), kUseTuple);
            CO_ASSERT(!ec);
            if (c.end == Case::kCloseNotify) {
              co_await conn.server->async_shutdown(kUseTuple);  // ends when the client closes
            } else if (c.end == Case::kHangUp) {
              conn.server->lowest_layer().close();
            }
          };
          auto reader = [&]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> got(1), buf(100000);
            auto first = co_await client.read_some(asio::buffer(got));
            CO_ASSERT(!first.ec && first.n == 1);
            const bool ahead = co_await Until([&] { return client.Buffered() >= c.ahead; });
            EXPECT_TRUE(ahead) << "decrypted ahead: " << client.Buffered();
            CO_ASSERT(ahead);
            while (got.size() < data.size()) {
              EXPECT_LE(client.Buffered(), TlsByteStream::kReadAhead);
              auto r = co_await client.read_some(asio::buffer(buf));
              EXPECT_FALSE(r.ec) << r.ec.message();
              CO_ASSERT(!r.ec && r.n > 0);
              got.insert(got.end(), buf.begin(), buf.begin() + r.n);
            }
            EXPECT_TRUE(got == data) << "the bytes differ from what was sent";
            if (c.last) {
              EXPECT_EQ((co_await client.read_some(asio::buffer(buf))).ec, c.last);
              EXPECT_EQ((co_await client.read_some(asio::buffer(buf))).ec, c.last);
            }
            client.Close();
          };
          co_await (server() && reader());
        },
        30s);
  }
}

// Running ahead, a write is done once its bytes are queued, long before the peer has them; a
// failure to send them afterwards comes with the calls that follow, never as a success.
TEST_F(TlsByteStreamTest, RunningAheadWritesCompleteAtOnceAndALaterFailureReachesTheNextCall) {
  struct Case {
    const char* name;
    bool peer_reads;  // the server takes the bytes, or hangs up hard without reading them
  };
  const Case cases[] = {{"the peer reads", true}, {"the peer resets", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto server_ctx = ServerContext();
      auto client_ctx = ClientContext();
      auto conn = co_await Connect(ex, client_ctx, server_ctx, {.run_ahead = true}, true);
      CO_ASSERT(conn.client);
      auto& client = *conn.client;
      // Far more than the kernel's buffers on the way hold, but under the stream's bound.
      const auto data = Pattern(TlsByteStream::kWriteAhead - 1, 9);
      std::vector<asio::const_buffer> batch{asio::buffer(data)};
      CO_ASSERT(!(co_await client.write(batch)));
      if (c.peer_reads) {
        std::vector<std::uint8_t> got(data.size());
        auto [ec, n] = co_await asio::async_read(*conn.server, asio::buffer(got), kUseTuple);
        CO_ASSERT(!ec);
        EXPECT_TRUE(got == data) << "the bytes differ from what was sent";
        client.Close();
        co_return;
      }
      auto& socket = conn.server->lowest_layer();
      socket.set_option(asio::socket_base::linger(true, 0));
      socket.close();
      // The failure shows once the stream's thread meets it; until then writes still queue.
      error_code failed;
      for (int i = 0; i < 1000 && !failed; ++i) failed = co_await client.write(batch);
      EXPECT_TRUE(failed) << "every write succeeded after the peer reset";
      CO_ASSERT(failed);
      EXPECT_NE(failed, asio::error::operation_aborted) << failed.message();
      EXPECT_EQ(co_await client.write(batch), failed);
      char buf[16];
      const auto read = co_await client.read_some(asio::buffer(buf));
      EXPECT_TRUE(read.ec) << "a read after the failure returned bytes";
      client.Close();
      EXPECT_EQ(co_await client.write(batch), failed) << "Close hid the first failure";
    });
  }
}

// The stream in line (on the caller's executor, no thread of its own) and running ahead carry
// the same bytes through the same key updates, and end alike.
struct WriteGate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, entered = false, released = false;

  void Watch(SSL* ssl) {
    SSL_set_msg_callback_arg(ssl, this);
    SSL_set_msg_callback(ssl, [](int write_p, int, int, const void*, std::size_t, SSL*, void* arg) {
      auto* g = static_cast<WriteGate*>(arg);
      std::unique_lock lock(g->mu);
      if (!write_p || !g->armed) return;
      g->armed = false;
      g->entered = true;
      g->cv.notify_all();
      g->cv.wait_for(lock, 10s, [g] { return g->released; });
    });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [this] { return entered; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Running ahead with every plaintext buffer full: a reader that takes them all and waits before
// the stream's thread moves the last one over still gets it, with nothing more on the socket.
// One thread both ways (the gate holds it in a write through OpenSSL), so not split.
TEST_F(TlsByteStreamTest, RunningAheadTheLastBufferReachesAReaderThatWaitsForIt) {
  WriteGate gate;
  RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server_ctx = ServerContext();
    auto client_ctx = ClientContext();
    auto conn = co_await Connect(ex, client_ctx, server_ctx, {.run_ahead = true, .split = false});
    CO_ASSERT(conn.client);
    auto& client = *conn.client;
    CO_ASSERT(!client.DirectionsSplit());
    gate.Watch(client.native_handle());
    CO_ASSERT(!(co_await client.write({})));  // starts the stream's thread reading
    // One record per buffer: each is decrypted alone before the next is sent, so the last
    // finds no buffer free and waits on the stream's thread.
    constexpr std::size_t kRecord = 1000, kBuffers = 4;
    const auto data = Pattern(kBuffers * kRecord, 7);
    for (std::size_t i = 0; i < kBuffers; ++i) {
      auto [ec, n] = co_await asio::async_write(
          *conn.server, asio::buffer(data.data() + i * kRecord, kRecord), kUseTuple);
      CO_ASSERT(!ec);
      const bool decrypted = co_await Until([&] { return client.Buffered() == (i + 1) * kRecord; });
      EXPECT_TRUE(decrypted) << "decrypted ahead: " << client.Buffered();
      CO_ASSERT(decrypted);
    }
    // The stream's thread stops in the record of this write; the reader frees buffers meanwhile.
    {
      std::lock_guard lock(gate.mu);
      gate.armed = true;
    }
    const std::uint8_t one = 1;
    std::vector<asio::const_buffer> batch{asio::buffer(&one, 1)};
    CO_ASSERT(!(co_await client.write(batch)));
    const bool held = gate.WaitEntered();
    EXPECT_TRUE(held) << "the write never reached the stream's thread";
    if (!held) gate.Release();
    CO_ASSERT(held);
    std::vector<std::uint8_t> got, buf(64 * 1024);
    bool done = false;
    auto reader = [&]() -> asio::awaitable<void> {
      // The thread goes on once this read waits for the last buffer.
      asio::post(ex, [&] { gate.Release(); });
      while (got.size() < data.size()) {
        auto r = co_await client.read_some(asio::buffer(buf));
        CO_ASSERT(!r.ec && r.n > 0);
        got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      }
      done = true;
    };
    auto watchdog = [&]() -> asio::awaitable<void> {
      const bool finished = co_await Until([&] { return done; });
      EXPECT_TRUE(finished) << "the reader stalled with " << client.Buffered()
                            << " bytes decrypted and " << got.size() << " of " << data.size()
                            << " read";
      if (!finished) client.Close();
    };
    co_await (reader() && watchdog());
    EXPECT_TRUE(got == data) << "the bytes differ from what was sent";
    client.Close();
  });
}

// A peer on a thread and context of its own, so that it goes on while the client's context is
// stopped, gone, or blocked in the stream's destructor.
class PeerThread {
 public:
  PeerThread() : thread_([this] { io_.run(); }) {}
  ~PeerThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` there and waits for it, for at most `limit`.
  template <typename Body>
  bool Run(Body body, std::chrono::milliseconds limit = 10s) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    asio::co_spawn(io_, body(), [&](std::exception_ptr) {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done; });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

// The stream's threads (rr-tls, rr-tls-read) alive in this process. A joined thread's entry
// under /proc can outlast the join for a moment (the kernel reaps it after waking the joiner),
// so callers wait for the count.
int StreamThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.starts_with("rr-tls");
  }
  return n;
}

// Bounded wait from a plain thread.
bool Eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
  return ready();
}

// A caller waiting on the stream (a read with nothing to read, a write with a full queue) is
// parked on its own context: destroying that context without Close destroys the waiting
// coroutine, and the stream it owns, and the stream's thread never wakes the context after.
TEST_F(TlsByteStreamTest, ACallerWaitingOnTheStreamGoesWithItsContext) {
  struct Case {
    const char* name;
    bool write;            // parked writing, else reading
    bool stream_outlives;  // owned outside the coroutine, so it outlives the context
  };
  const Case cases[] = {
      {"read, owned by the coroutine", false, false},
      {"write, owned by the coroutine", true, false},
      {"read, the stream outlives the context", false, true},
      {"write, the stream outlives the context", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = ServerContext();
    auto client_ctx = ClientContext();
    PeerThread peer;
    auto io = std::make_unique<asio::io_context>();
    auto [a, b] = SocketPair(io->get_executor());
    ASSERT_FALSE(MoveSocket(b, peer.executor()));
    // Goes on the peer's thread, which uses it, before that thread and its context go.
    std::shared_ptr<ServerStream> server(new ServerStream(std::move(b), server_ctx),
                                         [&peer](ServerStream* p) {
                                           peer.Run([p]() -> asio::awaitable<void> {
                                             delete p;
                                             co_return;
                                           });
                                         });
    error_code server_ec;
    std::atomic<bool> server_done{false};
    asio::co_spawn(
        peer.executor(),
        [&]() -> asio::awaitable<void> {
          std::tie(server_ec) =
              co_await server->async_handshake(ssl::stream_base::server, kUseTuple);
          server_done = true;
        },
        asio::detached);

    std::unique_ptr<TlsByteStream> outside;
    bool destroyed = false;  // the coroutine's stream
    bool waiting = false, returned = false;
    const auto big = Pattern(32 * 1024 * 1024);  // far more than the kernel's buffers take
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await TlsByteStream::Handshake(std::move(a), client_ctx, "localhost",
                                                     {.run_ahead = true});
          CO_ASSERT(r);
          struct Owner {
            std::unique_ptr<TlsByteStream> stream;
            bool* destroyed;
            ~Owner() {
              stream.reset();
              *destroyed = true;
            }
          } owner{c.stream_outlives ? nullptr : std::move(*r), &destroyed};
          if (c.stream_outlives) outside = std::move(*r);
          auto& stream = c.stream_outlives ? *outside : *owner.stream;
          waiting = true;
          if (c.write) {
            std::vector<asio::const_buffer> batch{asio::buffer(big)};
            co_await stream.write(batch);
          } else {
            char buf[16];
            co_await stream.read_some(asio::buffer(buf));
          }
          returned = true;
        },
        asio::detached);
    for (int i = 0; i < 5000 && !waiting; ++i) io->run_for(1ms);
    ASSERT_TRUE(waiting);
    for (int i = 0; i < 50; ++i) io->run_for(1ms);  // the write fills what there is to fill
    ASSERT_FALSE(returned);
    ASSERT_TRUE(Eventually([&] { return server_done.load(); }));
    ASSERT_FALSE(server_ec) << server_ec.message();

    io.reset();
    EXPECT_FALSE(returned);
    if (!c.stream_outlives) {
      EXPECT_TRUE(destroyed) << "the waiting coroutine outlived its context";
      EXPECT_TRUE(Eventually([] { return StreamThreads() == 0; }));
      continue;
    }
    // The stream's thread now meets what would wake the caller: bytes to read, or room in the
    // queue as the peer reads.
    const std::string late = "late";
    std::vector<std::uint8_t> sink(64 * 1024);
    std::size_t drained = 0;
    EXPECT_TRUE(peer.Run([&]() -> asio::awaitable<void> {
      if (!c.write) {
        co_await asio::async_write(*server, asio::buffer(late), kUseTuple);
        co_return;
      }
      while (drained < 8 * TlsByteStream::kWriteAhead) {
        auto [ec, n] = co_await server->async_read_some(asio::buffer(sink), kUseTuple);
        if (ec) break;
        drained += n;
      }
    }));
    if (!c.write) {
      EXPECT_TRUE(Eventually([&] { return outside->Buffered() == late.size(); }));
    } else {
      EXPECT_GE(drained, 8 * TlsByteStream::kWriteAhead);
    }
    outside.reset();
    EXPECT_TRUE(Eventually([] { return StreamThreads() == 0; }));
  }
}

// Running ahead, a write completes once queued; in line, once on the socket: either way bytes of
// every write that completed reach the peer even when Close, or the stream's end, follows at
// once, and only then the close_notify (the peer's read ends with eof, not a truncation or a
// reset). Unread bytes from the peer do not turn the close into a reset.
TEST_F(TlsByteStreamTest, WritesThatCompletedReachThePeerBeforeTheCloseNotify) {
  enum End { kClose, kDestroy, kCloseThenDestroy };
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    End end;
    bool small_kernel_buffers;  // so the bytes can only leave while the peer reads
    bool run_ahead = true;
  };
  const std::size_t kFull = TlsByteStream::kWriteAhead - 1;
  const Case cases[] = {
      {"a small write, then Close", {12}, kClose, false},
      {"a full queue, then Close", {kFull}, kClose, false},
      {"a full queue, then the end", {kFull}, kDestroy, false},
      {"a full queue, then Close and the end", {kFull}, kCloseThenDestroy, false},
      // 4 KiB kernel buffers move about 60 KB/s on loopback (delayed acknowledgements): well
      // inside the grace.
      {"small kernel buffers, then the end", {16 * 1024}, kDestroy, true},
      {"many writes, then the end", std::vector<std::size_t>(48, 65536), kDestroy, false},
      {"in line: a small write, then Close", {12}, kClose, false, false},
      {"in line: many writes, then the end", std::vector<std::size_t>(48, 65536), kDestroy, false,
       false},
      {"in line: small kernel buffers, then Close and the end",
       {16 * 1024},
       kCloseThenDestroy,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_ctx = ServerContext();
    auto client_ctx = ClientContext();
    PeerThread peer;
    std::vector<std::uint8_t> got;
    error_code end = asio::error::would_block;
    std::atomic<bool> peer_done{false};
    RunTest([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = SocketPair(ex);
      if (c.small_kernel_buffers) {
        a.set_option(asio::socket_base::send_buffer_size(4096));
        b.set_option(asio::socket_base::receive_buffer_size(4096));
      }
      CO_ASSERT(!MoveSocket(b, peer.executor()));
      auto server = std::make_shared<ServerStream>(std::move(b), server_ctx);
      // The peer reads all there is and talks meanwhile (1 MiB the client never reads).
      asio::co_spawn(
          peer.executor(),
          [&, server]() -> asio::awaitable<void> {
            auto [hec] = co_await server->async_handshake(ssl::stream_base::server, kUseTuple);
            if (hec) {
              end = hec;
              peer_done = true;
              co_return;
            }
            auto chatter = std::make_shared<std::vector<std::uint8_t>>(Pattern(1024 * 1024, 4));
            asio::async_write(*server, asio::buffer(*chatter),
                              [server, chatter](error_code, std::size_t) {});
            std::vector<std::uint8_t> buf(64 * 1024);
            for (;;) {
              auto [ec, n] = co_await server->async_read_some(asio::buffer(buf), kUseTuple);
              got.insert(got.end(), buf.begin(), buf.begin() + n);
              if (ec) {
                end = ec;
                break;
              }
            }
            error_code ignored;
            server->lowest_layer().close(ignored);
            peer_done = true;
          },
          asio::detached);

      auto r = co_await TlsByteStream::Handshake(std::move(a), client_ctx, "localhost",
                                                 {.run_ahead = c.run_ahead});
      CO_ASSERT(r);
      auto client = std::move(*r);
      std::uint8_t seed = 1;
      for (std::size_t size : c.writes) {
        const auto data = Pattern(size, seed++);
        std::vector<asio::const_buffer> batch{asio::buffer(data)};
        CO_ASSERT(!(co_await client->write(batch)));
      }
      if (c.end != kDestroy) client->Close();
      if (c.end == kClose) {
        // The stream lives on while the peer reads to its end.
        EXPECT_TRUE(co_await Until([&] { return peer_done.load(); }));
      }
      client.reset();
      // In line, the end runs on this context after the stream is gone.
      if (!c.run_ahead) EXPECT_TRUE(co_await Until([&] { return peer_done.load(); }));
    });
    ASSERT_TRUE(Eventually([&] { return peer_done.load(); }));
    std::vector<std::uint8_t> want;
    std::uint8_t seed = 1;
    for (std::size_t size : c.writes) {
      const auto data = Pattern(size, seed++);
      want.insert(want.end(), data.begin(), data.end());
    }
    EXPECT_EQ(end, asio::error::eof)
        << end.message() << " after " << got.size() << " of " << want.size() << " bytes";
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
  }
}

}  // namespace
}  // namespace rerudad::wsframe

// The copy between a stream and its destination, with the stream on the session's thread and the
// socket on a worker's: many streams byte-exact both ways at once, the destination's EOF closing
// only its direction, and Abort ending both directions. Each side runs on its own thread, as in
// the connector, so that ThreadSanitizer sees every hand-over.

#include "tunnel/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>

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
  bool empty() const { return all.empty(); }
};

class PipeTest : public ::testing::Test {
 protected:
  using Destination = std::function<asio::awaitable<void>(tcp::socket)>;

  // A listener on `destinationLoop_` that runs `serve` for every connection, and the two
  // sessions of a socket pair: the client on `clientLoop_`, the server on `sessionLoop_`, whose
  // accepted streams are piped to the listener through `workers_`.
  void start(Destination serve) {
    acceptor_.emplace(destinationLoop_.ex(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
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
    tcp::socket socket(ex);
    if (auto [ec] = co_await socket.async_connect(destination, kUseTuple); ec) {
      stream->Reset();
      co_return;
    }
    auto pipe = Pipe::Make(stream, std::move(socket), ex, workers->Next(ex));
    if (pipes->empty()) pipes->first.set_value(pipe);
    pipes->all.push_back(pipe);
    co_await pipe->Run();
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

asio::awaitable<void> echo(tcp::socket socket) {
  std::vector<char> buf(kPiece);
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

TEST_F(PipeTest, ManyStreamsEchoByteExactBothWaysAtOnce) {
  constexpr std::size_t kStreams = 256, kBytes = 4u << 20;
  start(echo);
  std::vector<Outcome> outcomes(kStreams);
  std::promise<void> all;
  std::size_t finished = 0;  // on the client's thread
  on(clientLoop_.ex(), [&] {
    for (std::size_t i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          clientLoop_.ex(),
          [](std::shared_ptr<yamux::Session> s, std::size_t index,
             Outcome* out) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto stream = co_await s->Open();
            if (!stream) co_return;
            co_await (sendPattern(*stream, index, kBytes) && checkPattern(*stream, index, out));
            out->finished = true;
          }(client_, i, &outcomes[i]),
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

}  // namespace
}  // namespace rerudad::tunnel

#pragma once
// Test helpers: a loop that runs one coroutine with a bound, loopback socket pairs, and a raw
// peer that speaks frames by hand.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "yamux/frame.h"
#include "yamux/session.h"
#include "yamux/tcp_transport.h"

namespace rerudad::yamux::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on a fresh one-thread loop; fails the test if it takes longer than `limit`.
template <typename F>
void RunTest(F body, std::chrono::milliseconds limit = 10s) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
    io.stop();
  });
  asio::steady_timer guard(io, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  io.run();
  ASSERT_TRUE(finished) << "the test did not finish within " << limit.count() << " ms";
  if (failure) std::rethrow_exception(failure);
}

inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> SocketPair(
    asio::any_io_executor ex) {
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ex), b(ex);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

inline Config QuickConfig() {
  Config c;
  c.EnableKeepalive = false;
  c.ConnectionWriteTimeout = 2s;
  return c;
}

struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
  SessionPair() = default;
  SessionPair(SessionPair&&) = default;
  ~SessionPair() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

inline SessionPair MakeSessionPair(asio::any_io_executor ex, Config client_config = QuickConfig(),
                                   Config server_config = QuickConfig()) {
  auto [a, b] = SocketPair(ex);
  SessionPair pair;
  pair.client =
      Session::Start(MakeTcpTransport(std::move(a)), Role::kClient, client_config).value();
  pair.server =
      Session::Start(MakeTcpTransport(std::move(b)), Role::kServer, server_config).value();
  return pair;
}

struct Frame {
  Header header;
  std::vector<std::uint8_t> payload;
};

// The far end of a socket, driven frame by frame.
class RawPeer {
 public:
  explicit RawPeer(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<void> Send(const Header& h, std::vector<std::uint8_t> payload = {}) {
    auto bytes = EncodeHeader(h);
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    out.insert(out.end(), payload.begin(), payload.end());
    co_await asio::async_write(socket_, asio::buffer(out), asio::use_awaitable);
  }

  asio::awaitable<void> SendRaw(std::vector<std::uint8_t> bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Reads the next frame; throws when the connection ends.
  asio::awaitable<Frame> Receive() {
    HeaderBytes bytes;
    co_await asio::async_read(socket_, asio::buffer(bytes), asio::use_awaitable);
    Frame f{DecodeHeader(bytes), {}};
    if (f.header.type == static_cast<std::uint8_t>(FrameType::kData)) {
      f.payload.resize(f.header.length);
      co_await asio::async_read(socket_, asio::buffer(f.payload), asio::use_awaitable);
    }
    co_return f;
  }

  // Reads frames until one of `type` arrives (answering nothing on the way).
  asio::awaitable<Frame> ReceiveType(FrameType type) {
    while (true) {
      auto f = co_await Receive();
      if (f.header.type == static_cast<std::uint8_t>(type)) co_return f;
    }
  }

  // True when the connection ends (after any frames still in flight).
  asio::awaitable<bool> ClosedByPeer() {
    std::vector<std::uint8_t> sink(65536);
    while (true) {
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return true;
    }
  }

  asio::ip::tcp::socket& Socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// A session facing a RawPeer.
struct RawSetup {
  std::shared_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
  RawSetup() = default;
  RawSetup(RawSetup&&) = default;
  ~RawSetup() {
    if (session) session->Close();
  }
};

inline RawSetup MakeRawSetup(asio::any_io_executor ex, Role role, Config config = QuickConfig()) {
  auto [a, b] = SocketPair(ex);
  RawSetup s;
  s.session = Session::Start(MakeTcpTransport(std::move(a)), role, config).value();
  s.peer = std::make_unique<RawPeer>(std::move(b));
  return s;
}

// Sleeps on the loop (only for letting time-outs run out, never as synchronisation).
inline asio::awaitable<void> Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// Reads until end of stream.
inline asio::awaitable<corvane::Result<std::vector<std::uint8_t>>> read_all(Stream& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(40000);
  while (true) {
    auto n = co_await s.read_some(asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

}  // namespace rerudad::yamux::testing

// ASSERT_* returns, which a coroutine may not; this one co_returns.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

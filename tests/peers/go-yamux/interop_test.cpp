// Our yamux session against the Go implementation, both roles, over loopback TCP.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

#include "go_peer_process.h"
#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::yamux {
namespace {

using namespace testing;

Config interop_config() {
  Config c = QuickConfig();
  c.EnableKeepalive = true;  // the Go side pings too; both must answer
  c.KeepaliveInterval = 50ms;
  c.ConnectionWriteTimeout = 10s;  // a loaded machine must not fail a ping
  return c;
}

// Opens a stream and sends the one-byte command that tells the peer which scenario to play on it.
asio::awaitable<corvane::Result<std::shared_ptr<Stream>>> open_with(Session& session, char cmd) {
  auto stream = co_await session.Open();
  if (!stream) co_return stream;
  if (auto ok = co_await (*stream)->Write(asio::buffer(&cmd, 1)); !ok) {
    co_return std::unexpected(ok.error());
  }
  co_return stream;
}

// Turns an error into "<message>", so a failed comparison shows what went wrong instead of an
// empty string.
std::string text(const corvane::Result<std::vector<std::uint8_t>>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().message + ">";
}

// Sends `data` and half-closes while reading the echo.
asio::awaitable<void> echo_check(asio::any_io_executor ex, std::shared_ptr<Stream> stream,
                                 std::vector<std::uint8_t> data) {
  // Writing runs in its own coroutine because the peer echoes as it reads. With data larger than
  // the window, writing everything before reading would leave both sides waiting for window space.
  asio::co_spawn(
      ex,
      [stream, &data]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await stream->Write(asio::buffer(data)));
        EXPECT_TRUE(co_await stream->CloseWrite());
      },
      asio::detached);
  auto echoed = co_await read_all(*stream);
  EXPECT_TRUE(echoed.has_value());
  if (echoed) {
    EXPECT_EQ(echoed->size(), data.size());
    EXPECT_TRUE(*echoed == data);
  }
}

TEST(GoInterop, OurClientAgainstGoServer) {
  GoPeerProcess peer(GO_YAMUX_PEER, {"server"});
  ASSERT_TRUE(peer.started());
  // The peer prints its port once it is ready, for example "LISTEN 40123"; skipping the first
  // seven characters leaves the number.
  auto line = peer.read_line(20000);
  ASSERT_TRUE(line.starts_with("LISTEN ")) << line;
  auto port = static_cast<unsigned short>(std::stoi(line.substr(7)));

  RunTest(
      [port](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(ex);
        socket.connect({asio::ip::address_v4::loopback(), port});
        auto session =
            Session::Start(MakeTcpTransport(std::move(socket)), Role::kClient, interop_config())
                .value();

        // Many streams at once, one of them 6 MiB, far above the window.
        constexpr int kStreams = 48;
        // Counts finished streams, including those that failed to open, so the wait below ends
        // even when an expectation fails.
        int done = 0;
        detail::Signal progress;
        for (int i = 0; i < kStreams; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> asio::awaitable<void> {
                auto s = co_await open_with(*session, 'E');
                EXPECT_TRUE(s.has_value());
                if (s) {
                  // Stream 0 carries 6 << 20 = 6291456 bytes. The others differ in size, from 711
                  // bytes for i = 1 to 10417 for i = 47, and the seed i gives each its own
                  // pattern, so data crossing between streams would be noticed.
                  co_await echo_check(
                      ex, *s,
                      Pattern(i == 0 ? 6 << 20 : 500 + 211 * i, static_cast<std::uint8_t>(i)));
                }
                ++done;
                progress.notify_all();
              },
              asio::detached);
        }
        while (done < kStreams) co_await progress.wait();

        EXPECT_TRUE(co_await session->Ping());

        // The Go server opens a stream to us (even id); we echo it and it reports the result.
        auto o = co_await open_with(*session, 'O');
        CO_ASSERT(o.has_value());
        auto back = co_await session->Accept();
        CO_ASSERT(back.has_value());
        EXPECT_EQ((*back)->Id() % 2, 0u);
        std::vector<std::uint8_t> payload(300000);
        // Reads exactly 300000 bytes rather than up to end of stream, because the peer keeps its
        // side open until it has the echo back.
        for (std::size_t at = 0; at < payload.size();) {
          auto n =
              co_await (*back)->read_some(asio::buffer(payload.data() + at, payload.size() - at));
          CO_ASSERT(n.has_value() && *n > 0);
          at += *n;
        }
        EXPECT_TRUE(co_await (*back)->Write(asio::buffer(payload)));
        auto rest = co_await read_all(**back);  // the Go side half-closes once it has all
        EXPECT_TRUE(rest.has_value() && rest->empty());
        EXPECT_TRUE(co_await (*back)->CloseWrite());
        // The verdict comes on the stream that carried the command, not on the one the peer
        // opened.
        EXPECT_EQ(text(co_await read_all(**o)), "pass");

        // Our reset reaches the Go side, which says so on a stream of its own.
        auto r = co_await open_with(*session, 'R');
        CO_ASSERT(r.has_value());
        char ready = 0;
        // Waiting for this byte makes sure the peer has taken up the command before the data and
        // the reset are sent.
        EXPECT_EQ((co_await (*r)->read_some(asio::buffer(&ready, 1))).value_or(0), 1u);
        EXPECT_EQ(ready, 'r');
        auto some = Pattern(1000);
        EXPECT_TRUE(co_await (*r)->Write(asio::buffer(some)));
        (*r)->Reset();
        auto told = co_await session->Accept();
        CO_ASSERT(told.has_value());
        EXPECT_EQ(text(co_await read_all(**told)), "reset-seen");

        // Half-close: the answer comes after our FIN.
        auto d = co_await open_with(*session, 'D');
        CO_ASSERT(d.has_value());
        auto bulk = Pattern(100000);
        EXPECT_TRUE(co_await (*d)->Write(asio::buffer(bulk)));
        EXPECT_TRUE(co_await (*d)->CloseWrite());
        auto count = co_await read_all(**d);
        CO_ASSERT(count.has_value() && count->size() == 8);
        std::uint64_t n = 0;
        // Rebuilds the count high byte first. For 100000 the last three bytes are 1, 134 and 160:
        // 1 * 256 + 134 = 390, then 390 * 256 + 160 = 100000.
        for (auto b : *count) n = (n << 8) | b;
        EXPECT_EQ(n, 100000u);

        // The Go server's GO_AWAY stops our opens but not the session.
        auto g = co_await open_with(*session, 'G');
        CO_ASSERT(g.has_value());
        EXPECT_EQ(text(co_await read_all(**g)), "ok");
        auto refused = co_await session->Open();
        CO_ASSERT(!refused.has_value());
        EXPECT_TRUE(Is(refused.error(), kErrRemoteGoAway)) << refused.error().message;
        EXPECT_FALSE(session->IsClosed());
        session->Close();
      },
      60s);
  // The peer's own checks count too, through its exit code.
  EXPECT_EQ(peer.wait(), 0);
}

// Serves one stream the way the Go client's script expects.
asio::awaitable<void> serve(std::shared_ptr<Session> session, std::shared_ptr<Stream> stream) {
  char cmd = 0;
  auto n = co_await stream->read_some(asio::buffer(&cmd, 1));
  // A stream that ends before its command byte has nothing to serve.
  if (!n || *n == 0) co_return;
  std::vector<std::uint8_t> buf(65536);
  switch (cmd) {
    case 'E':
      while (true) {
        auto got = co_await stream->read_some(asio::buffer(buf));
        if (!got || *got == 0) break;
        // Echoes each piece as it arrives, so memory stays at one buffer whatever the stream's
        // length.
        if (!co_await stream->Write(asio::buffer(buf.data(), *got))) co_return;
      }
      break;
    case 'D': {
      std::uint64_t total = 0;
      while (true) {
        auto got = co_await stream->read_some(asio::buffer(buf));
        if (!got || *got == 0) break;
        total += *got;
      }
      std::array<std::uint8_t, 8> out;
      // Writes the total high byte first, with shifts from 56 down to 0. A total of 100000 gives
      // five zero bytes, then 1, 134 and 160.
      for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
      // The Go side cannot read a stream it half-closed, so the count goes on a new stream.
      auto back = co_await session->Open();
      EXPECT_TRUE(back.has_value());
      if (back) {
        EXPECT_TRUE(co_await (*back)->Write(asio::buffer(out)));
        EXPECT_TRUE(co_await (*back)->CloseWrite());
      }
      break;
    }
    case 'R':
      stream->Reset();
      // Returns instead of breaking, since a stream that was just reset must not go on to the
      // half-close below.
      co_return;
    case 'G': {
      // Sent before the reply, so GO_AWAY is already on its way when the client reads "ok".
      EXPECT_TRUE(co_await session->GoAway());
      std::string ok = "ok";
      co_await stream->Write(asio::buffer(ok));
      break;
    }
  }
  // Echo, count and go-away all end here, and the half-close tells the client that no more data
  // follows.
  co_await stream->CloseWrite();
}

TEST(GoInterop, OurServerAgainstGoClient) {
  // Lives outside the coroutine so that the child's output and exit code can still be checked
  // after RunTest returns. It is filled in later because the child needs the port of a listener
  // that doesn't exist yet.
  std::optional<GoPeerProcess> peer;
  RunTest(
      [&peer](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Port 0 picks a free port, which is then passed to the child as an argument. The socket
        // is listening before the child starts, so its connect can't come too early.
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
        peer.emplace(
            GO_YAMUX_PEER,
            std::vector<std::string>{"client", std::to_string(acceptor.local_endpoint().port())});
        CO_ASSERT(peer->started());
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        auto session =
            Session::Start(MakeTcpTransport(std::move(socket)), Role::kServer, interop_config())
                .value();
        while (true) {
          auto stream = co_await session->Accept();
          if (!stream) break;  // the Go client ended the session
          // Streams opened by the client side have odd ids, the reverse of the even ids checked in
          // the other test.
          EXPECT_EQ((*stream)->Id() % 2, 1u);
          // Each stream is served on its own, so a long echo doesn't keep others from being
          // accepted.
          asio::co_spawn(ex, serve(session, *stream), asio::detached);
        }
        co_await session->WaitClosed();
      },
      60s);
  ASSERT_TRUE(peer.has_value());
  // Output is drained before waiting for the exit, because a child blocked on a full pipe would
  // never finish.
  auto output = peer->read_rest(20000);
  EXPECT_NE(output.find("PASS"), std::string::npos) << output;
  EXPECT_EQ(peer->wait(), 0);
}

}  // namespace
}  // namespace rerudad::yamux

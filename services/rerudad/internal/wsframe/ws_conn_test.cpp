// wsConn over a real WebSocket on loopback: a yamux session across it, and the framing rules
// against a hand-driven WebSocket peer.

#include "wsframe/ws_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tunnelproto/errors.h"
#include "wsframe/frame_writer.h"
#include "wsframe/tcp_byte_stream.h"
#include "wsframe/ws_test_support.h"
#include "yamux/errors.h"
#include "yamux/session.h"
#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace yamux::testing;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using yamux::FrameType;
using yamux::MakeHeader;

using testing::BeastServerTransport;
using testing::PlainServer;

// Our client end and a Beast server end of one WebSocket on loopback.
struct WsPair {
  std::shared_ptr<WsClient> client;
  PlainServer server;
};

// Takes both ends to an open WebSocket. The server stream has to exist first because ConnectClient
// is given it by reference along with the client's socket, so `client` stays null until that call
// returns.
asio::awaitable<WsPair> ws_pair(asio::any_io_executor ex) {
  auto [a, b] = SocketPair(ex);
  WsPair pair{nullptr, PlainServer(beast::tcp_stream(std::move(b)))};
  pair.client =
      co_await testing::ConnectClient(std::make_unique<TcpByteStream>(std::move(a)), pair.server);
  co_return std::move(pair);
}

// Builds one encoded yamux frame. Only a DATA frame gets a body, `length` bytes of 0x33; for the
// other types `length` is just the header field. So a DATA frame of length 100 is 12 + 100 = 112
// bytes, while a window update of 5 is the 12 header bytes alone.
std::vector<std::uint8_t> frame(FrameType type, std::uint32_t id, std::uint32_t length) {
  auto h = yamux::EncodeHeader(MakeHeader(type, 0, id, length));
  std::vector<std::uint8_t> out(h.begin(), h.end());
  if (type == FrameType::kData) out.resize(out.size() + length, 0x33);
  return out;
}

TEST(WsConn, CarriesAYamuxSessionBothWays) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = co_await ws_pair(ex);
    auto client_conn = newWSConn(pair.client);
    auto server_conn = std::make_unique<BeastServerTransport<PlainServer>>(std::move(pair.server));
    // The sessions take ownership of both transports below, so these raw pointers are the way left
    // to ask for Cause and PeerCloseReason. They are usable only while the sessions live.
    auto* client_raw = client_conn.get();
    auto* server_raw = server_conn.get();
    auto client =
        yamux::Session::Start(std::move(client_conn), yamux::Role::kClient, QuickConfig()).value();
    auto server =
        yamux::Session::Start(std::move(server_conn), yamux::Role::kServer, QuickConfig()).value();

    // 1 MiB is at least 32 DATA frames of the largest size write accepts, 32768 bytes, so the
    // transfer spans many messages.
    auto data = Pattern(1 << 20);
    auto opened = co_await client->Open();
    CO_ASSERT(opened.has_value());
    // yamux lets a sender run only one window ahead of its reader, so the write has its own
    // coroutine while the code below reads. `data` is captured by reference and must outlive it.
    asio::co_spawn(
        ex,
        [s = *opened, &data]() -> asio::awaitable<void> {
          frameWriter writer(s);
          auto r = co_await writer.Write(asio::buffer(data));
          EXPECT_TRUE(r.status.has_value());
          EXPECT_EQ(r.written, data.size());
          // Ends the stream in this direction, which is what lets read_all on the server return.
          co_await s->CloseWrite();
        },
        asio::detached);
    auto accepted = co_await server->Accept();
    CO_ASSERT(accepted.has_value());
    auto got = co_await read_all(**accepted);
    CO_ASSERT(got.has_value());
    EXPECT_TRUE(*got == data);
    EXPECT_TRUE(co_await server->Ping());
    // Asked before the close, because the close message is itself recorded as the server end's
    // first error.
    EXPECT_FALSE(client_raw->Cause().has_value());
    EXPECT_FALSE(server_raw->Cause().has_value());

    // Closing one end sends a close message the other end records with its reason.
    client->Close();
    co_await server->WaitClosed();
    EXPECT_EQ(server_raw->PeerCloseReason().value_or("?"), "normal");
  });
}

// Each case sends one bad message over a fresh pair and expects the read to fail, with the same
// error kept as the Cause.
TEST(WsConn, RefusesBrokenMessages) {
  struct Case {
    const char* name;
    bool text;
    std::vector<std::uint8_t> message;
    const char* error;
  };
  // 112 bytes in all. Cut at 5 it ends inside the 12-byte header; cut at 60 it has a full header
  // but only 48 of the 100 payload bytes.
  auto data = frame(FrameType::kData, 1, 100);
  const std::vector<Case> cases = {
      {"text after sign-in", true, {'h', 'i'}, "protocol error: a text message after WELCOME"},
      {"half a header", false, std::vector<std::uint8_t>(data.begin(), data.begin() + 5),
       "protocol error: message ends inside a frame header"},
      {"half a payload", false, std::vector<std::uint8_t>(data.begin(), data.begin() + 60),
       "protocol error: message ends inside a DATA payload"},
      {"over 65536 bytes", false, std::vector<std::uint8_t>(65537, 0),
       "websocket: message too big"},  // refused at the read limit, before our check
      {"unknown frame type",
       false,
       {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
       "protocol error: unknown frame type 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto pair = co_await ws_pair(ex);
      auto conn = newWSConn(pair.client);
      pair.server.text(c.text);
      co_await pair.server.async_write(asio::buffer(c.message), asio::use_awaitable);
      // Keep reading so the client answers a close handshake the refusal may start.
      asio::co_spawn(
          ex,
          [&pair]() -> asio::awaitable<void> {
            beast::flat_buffer sink;
            co_await pair.server.async_read(sink, asio::as_tuple(asio::use_awaitable));
          },
          asio::detached);
      std::vector<std::uint8_t> buf(256);
      auto n = co_await conn->read_some(asio::buffer(buf));
      CO_ASSERT(!n.has_value());
      // Only the start is compared, so an error may carry further detail after the listed text.
      EXPECT_TRUE(n.error().message.starts_with(c.error)) << n.error().message;
      CO_ASSERT(conn->Cause().has_value());
      EXPECT_EQ(conn->Cause()->message, n.error().message);
      conn->close();
    });
  }
}

TEST(WsConn, SmallReadsTakeOneMessageApartBeforeTheNext) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = co_await ws_pair(ex);
    auto conn = newWSConn(pair.client);
    // 32 bytes, which the 7-byte buffer takes in at least five reads. After four full ones 28
    // bytes are out and 4 are left, so a fifth read that ran on into the second message would
    // return more than 4 and break the bound in the loop.
    auto first = frame(FrameType::kData, 1, 20);
    auto second = frame(FrameType::kWindowUpdate, 1, 5);
    co_await pair.server.async_write(asio::buffer(first), asio::use_awaitable);
    // Both messages are sent before the first read, so the second may already have arrived while
    // the first is being taken apart.
    co_await pair.server.async_write(asio::buffer(second), asio::use_awaitable);
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(7);
    while (got.size() < first.size()) {
      auto n = co_await conn->read_some(asio::buffer(buf));
      CO_ASSERT(n.has_value());
      // No read spans two messages.
      EXPECT_LE(got.size() + *n, first.size());
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(got == first);
    // Starts the second message, whose 12 bytes more than fill the buffer.
    auto n = co_await conn->read_some(asio::buffer(buf));
    EXPECT_EQ(n.value_or(0), 7u);
    conn->close();
  });
}

TEST(WsConn, WritesWholeFramesAsFewMessagesAsTheLimitAllows) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = co_await ws_pair(ex);
    auto conn = newWSConn(pair.client);
    auto lone = frame(FrameType::kData, 1, 100);
    std::vector<std::uint8_t> three;
    for (std::uint32_t id : {1u, 3u, 5u}) {
      auto f = frame(FrameType::kData, id, 32768);
      three.insert(three.end(), f.begin(), f.end());
    }
    // Header and payload go in separate writes. The first sends no message, as its frame is
    // incomplete; the second completes it, and the peer sees a single message of 112 bytes.
    asio::const_buffer header_only[] = {asio::buffer(lone.data(), 12)};
    asio::const_buffer payload_only[] = {asio::buffer(lone.data() + 12, 100)};
    asio::const_buffer all_three[] = {asio::buffer(three)};
    EXPECT_TRUE(co_await conn->write(header_only));
    EXPECT_TRUE(co_await conn->write(payload_only));
    EXPECT_TRUE(co_await conn->write(all_three));
    std::vector<std::size_t> sizes;
    while (sizes.size() < 4) {
      beast::flat_buffer message;
      co_await pair.server.async_read(message, asio::use_awaitable);
      EXPECT_TRUE(pair.server.got_binary());
      sizes.push_back(message.size());
    }
    // Each large frame is 32768 + 12 = 32780 bytes. Two would make 65560, which is 24 over the
    // 65536 limit, so the single write of all three becomes three messages.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{112, 32780, 32780, 32780}));

    // Only the header is given. A length one past 32768 has to be refused from the header, before
    // any payload arrives.
    auto big = yamux::EncodeHeader(MakeHeader(FrameType::kData, 0, 1, 32769));
    asio::const_buffer too_big[] = {asio::buffer(big)};
    auto refused = co_await conn->write(too_big);
    CO_ASSERT(!refused.has_value());
    EXPECT_EQ(refused.error().message, "protocol error: a DATA frame of 32769 bytes");

    // The close message carries 1000 and "normal".
    conn->close();
    beast::flat_buffer rest;
    // The server's read is what takes in the close message. It ends with error::closed, and
    // reason() then holds the code and text received.
    auto [ec, n] = co_await pair.server.async_read(rest, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(pair.server.reason().code, websocket::close_code::normal);
    EXPECT_EQ(std::string(pair.server.reason().reason.c_str()), "normal");
  });
}

// A WebSocket peer answers a close message with one of its own. That answer must not be recorded
// as the peer's wish to close, so PeerCloseReason stays empty.
TEST(WsConn, OwnCloseIsNotTakenForThePeers) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = co_await ws_pair(ex);
    auto conn = newWSConn(pair.client);
    asio::co_spawn(
        ex,
        [&pair]() -> asio::awaitable<void> {
          beast::flat_buffer sink;  // answers the close handshake
          co_await pair.server.async_read(sink, asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    conn->close();
    std::vector<std::uint8_t> buf(16);
    auto n = co_await conn->read_some(asio::buffer(buf));
    CO_ASSERT(!n.has_value());
    EXPECT_EQ(n.error().message, "websocket: the connection was closed");
    EXPECT_FALSE(conn->PeerCloseReason().has_value());
  });
}

TEST(WsConn, FirstErrorStaysTheCause) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto pair = co_await ws_pair(ex);
    auto conn = newWSConn(pair.client);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // 4001 lies in the range WebSocket leaves to applications, 4000 to 4999, and has no name
          // in Beast's enum, hence the cast.
          co_await pair.server.async_close(
              websocket::close_reason(static_cast<websocket::close_code>(4001), "superseded"),
              asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    std::vector<std::uint8_t> buf(16);
    auto first = co_await conn->read_some(asio::buffer(buf));
    CO_ASSERT(!first.has_value());
    // The connection is already closed, so this read fails as well. Its error must not replace the
    // recorded one, which still has to carry the peer's reason.
    auto later = co_await conn->read_some(asio::buffer(buf));
    EXPECT_FALSE(later.has_value());
    EXPECT_EQ(conn->PeerCloseReason().value_or("?"), "superseded");
    EXPECT_EQ(conn->Cause()->message, first.error().message);
    EXPECT_NE(first.error().message.find("superseded"), std::string::npos);
  });
}

}  // namespace
}  // namespace rerudad::wsframe

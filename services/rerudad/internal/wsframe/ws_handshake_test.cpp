// The client's opening handshake against a hand-written server: the request it sends, and how
// each kind of answer is judged.

#include "wsframe/ws_handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "corvane/common/encoding.h"
#include "wsframe/tcp_byte_stream.h"
#include "yamux/signal.h"
#include "yamux/test_support.h"

namespace rerudad::wsframe {
namespace {

using namespace yamux::testing;
namespace beast = boost::beast;
namespace http = beast::http;

// Pins AcceptFor to one fixed pair. The table test below fills its answers in with AcceptFor
// itself, so a wrong digest would make both sides agree there and go unnoticed.
TEST(WsHandshake, AcceptKeyIsTheProtocolsOwnExample) {
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Each case runs a fresh socket pair: a spawned coroutine plays the server, reads the whole
// request, sends the case's answer and ends its sending side, while this coroutine runs the client
// handshake. The request's headers are checked for the error cases too.
TEST(WsHandshake, JudgesTheServersAnswer) {
  // `{accept}` is replaced by the right Sec-WebSocket-Accept for the request's key.
  struct Case {
    const char* name;
    std::string answer;
    int status;  // 0: an error is expected
    // For an error this is compared as a prefix, so a case can give just the part common to all
    // handshake errors; for a status it is the whole reason phrase.
    std::string error_or_reason;
    std::string protocol;
  };
  // Seven bytes: a two-byte header, whose second byte is the payload length 5, then the payload.
  // The server does not mask what it sends.
  const std::string frame_after = "\x81\x05hello";
  // The fixed value in "wrong accept" belongs to the key of the test above, so a fresh key of 16
  // random bytes will in practice not match it.
  const std::vector<Case> cases = {
      {"upgrade, HELLO right behind",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Protocol: corvane-rerudad.v1\r\n\r\n" +
           frame_after,
       101, "Switching Protocols", "corvane-rerudad.v1"},
      {"tokens in any case and among others",
       "HTTP/1.1 101 OK\r\nUpgrade: WebSocket\r\nConnection: keep-alive, UPGRADE\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       101, "OK", ""},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 404, "Not Found", ""},
      {"wrong accept",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       0, "websocket: handshake: bad Sec-WebSocket-Accept", ""},
      {"no upgrade header",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       0, "websocket: handshake: the answer does not upgrade to websocket", ""},
      {"no connection upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: close\r\n"
       "Sec-WebSocket-Accept: {accept}\r\n\r\n",
       0, "websocket: handshake: the answer's Connection header lacks upgrade", ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, "websocket: handshake: ", ""},
      {"closed before an answer", "", 0, "websocket: handshake: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTest([&c, &frame_after](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = SocketPair(ex);
      http::request<http::string_body> seen;
      // The client may finish first or last, so the flag is tested before each wait on `done`; a
      // notification sent before anyone waits would otherwise be missed.
      bool served = false;
      yamux::detail::Signal done;
      asio::co_spawn(
          ex,
          [&, server = std::move(b)]() mutable -> asio::awaitable<void> {
            beast::flat_buffer buf;
            co_await http::async_read(server, buf, seen, asio::use_awaitable);
            std::string answer = c.answer;
            if (auto at = answer.find("{accept}"); at != std::string::npos) {
              // The right value depends on the key, known only once the request is read. 8 is the
              // length of the placeholder.
              answer.replace(at, 8, AcceptFor(seen[http::field::sec_websocket_key]));
            }
            co_await asio::async_write(server, asio::buffer(answer), asio::use_awaitable);
            // Ends the server's side of the stream. With the empty answer this is what the client
            // sees instead of a response.
            server.shutdown(asio::ip::tcp::socket::shutdown_send);
            served = true;
            done.notify_all();
            // Hold the socket until the client is done reading.
            char sink[16];
            // Ends when the client closes; as_tuple turns the resulting error into a value instead
            // of an exception. From here on the coroutine uses just its own socket and sink, so
            // the test body may return before it.
            co_await server.async_read_some(asio::buffer(sink),
                                            asio::as_tuple(asio::use_awaitable));
          },
          asio::detached);
      TcpByteStream stream(std::move(a));
      UpgradeRequest req{"corvane.example:8443",
                         "/tunnel?x=1",
                         "corvane-rerudad.v1",
                         {{"Authorization", "Bearer t"}}};
      beast::flat_buffer buffer;
      auto res = co_await ClientHandshake(stream, req, buffer);
      while (!served) co_await done.wait();

      EXPECT_EQ(seen.method(), http::verb::get);
      EXPECT_EQ(seen.target(), "/tunnel?x=1");
      EXPECT_EQ(seen[http::field::host], "corvane.example:8443");
      EXPECT_EQ(seen[http::field::upgrade], "websocket");
      EXPECT_EQ(seen[http::field::connection], "Upgrade");
      EXPECT_EQ(seen[http::field::sec_websocket_version], "13");
      EXPECT_EQ(seen[http::field::user_agent], "rerudad");
      EXPECT_EQ(seen[http::field::sec_websocket_protocol], "corvane-rerudad.v1");
      EXPECT_EQ(seen[http::field::authorization], "Bearer t");
      auto key = corvane::encoding::base64_decode(seen[http::field::sec_websocket_key]);
      CO_ASSERT(key.has_value());
      // RFC 6455 requires a nonce of 16 bytes before encoding.
      EXPECT_EQ(key->size(), 16u);

      if (c.status == 0) {
        CO_ASSERT(!res.has_value());
        EXPECT_TRUE(res.error().message.starts_with(c.error_or_reason)) << res.error().message;
        stream.Close();
        co_return;
      }
      CO_ASSERT(res.has_value());
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->reason, c.error_or_reason);
      EXPECT_EQ(res->protocol, c.protocol);
      if (c.status == 101) {
        // Whatever followed the answer is left for the connection.
        const auto rest = buffer.cdata();
        const std::string left(static_cast<const char*>(rest.data()), rest.size());
        // In the first case the frame goes out in one write with the answer and must be left over
        // whole; the other 101 cases must leave nothing. A 404 is not checked, as its body may or
        // may not have been read.
        EXPECT_EQ(left, c.answer.ends_with(frame_after) ? frame_after : std::string());
      }
      stream.Close();
    });
  }
}

}  // namespace
}  // namespace rerudad::wsframe

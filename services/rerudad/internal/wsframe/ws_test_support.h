#pragma once
// Test peers for the client WebSocket: the client's own handshake against a Beast server end
// on the other side of a socket, and that server end offered to a yamux session as its
// transport (ws_server_transport.h, shared with the fake service).

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <string>

#include "ws_server_transport.h"
#include "wsframe/frame_packer.h"
#include "wsframe/ws_client.h"
#include "wsframe/ws_handshake.h"
#include "yamux/signal.h"

namespace rerudad::wsframe::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainServer = websocket::stream<beast::tcp_stream>;

// Runs the client handshake over `bytes` while `server` accepts it.
template <class ServerWS>
asio::awaitable<std::shared_ptr<WsClient>> ConnectClient(std::unique_ptr<ByteStream> bytes,
                                                         ServerWS& server) {
  auto ex = co_await asio::this_coro::executor;
  bool accepted = false;
  yamux::detail::Signal done;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        auto [ec] = co_await server.async_accept(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec) << ec.message();
        accepted = true;
        done.notify_all();
      },
      asio::detached);
  UpgradeRequest req{"127.0.0.1", "/tunnel", "corvane-rerudad.v1", {}};
  beast::flat_buffer buffer;
  auto res = co_await ClientHandshake(*bytes, req, buffer);
  EXPECT_TRUE(res.has_value()) << res.error().message;
  if (res) {
    EXPECT_EQ(res->status, 101);
  }
  while (!accepted) co_await done.wait();
  server.binary(true);
  const auto rest = buffer.cdata();
  co_return std::make_shared<WsClient>(
      std::move(bytes), std::span(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
}

// The server end as the tests drive it: the tunnel's message limit, a close without a reason.
template <class WS>
class BeastServerTransport final : public corvane::ws_server::WsServerTransport<WS> {
 public:
  explicit BeastServerTransport(WS ws)
      : corvane::ws_server::WsServerTransport<WS>(std::make_shared<WS>(std::move(ws)),
                                                  {.read_message_max = kMaxMessage}) {}
};

}  // namespace rerudad::wsframe::testing

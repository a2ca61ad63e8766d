#pragma once
// Test peers for the client WebSocket: the client's own handshake against a Beast server end
// on the other side of a socket, and that server end offered to a yamux session as its
// transport (unmasked, whole frames per message), recording the first error and the close
// reason it met.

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

#include "wsframe/frame_packer.h"
#include "wsframe/ws_client.h"
#include "wsframe/ws_handshake.h"
#include "yamux/signal.h"
#include "yamux/transport.h"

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

template <class WS>
class BeastServerTransport final : public yamux::Transport {
 public:
  explicit BeastServerTransport(WS ws) : ws_(std::make_shared<WS>(std::move(ws))) {
    ws_->read_message_max(kMaxMessage);
    ws_->binary(true);
  }

  asio::any_io_executor get_executor() override { return ws_->get_executor(); }

  asio::awaitable<corvane::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    auto ws = ws_;
    while (pending_.size() == 0) {
      auto [ec, n] = co_await ws->async_read(pending_, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed && !close_reason_) {
        close_reason_ = std::string(ws->reason().reason.c_str());
      }
      if (ec) co_return std::unexpected(record(corvane::Error("server: " + ec.message())));
    }
    const std::size_t n = asio::buffer_copy(buffer, pending_.cdata());
    pending_.consume(n);
    co_return n;
  }

  asio::awaitable<corvane::Result<void>> write(
      std::span<const asio::const_buffer> buffers) override {
    auto ws = ws_;
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const auto& b : buffers) {
      pieces.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
    }
    auto messages = packer_.Pack(pieces);
    if (!messages) co_return std::unexpected(record(messages.error()));
    for (auto m : *messages) {
      auto [ec, n] = co_await ws->async_write(asio::buffer(m.data(), m.size()),
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(record(corvane::Error("server: " + ec.message())));
    }
    co_return corvane::Result<void>{};
  }

  void close() override {
    if (closing_) return;
    closing_ = true;
    asio::co_spawn(
        ws_->get_executor(),
        [ws = ws_]() -> asio::awaitable<void> {
          if (ws->is_open()) {
            co_await ws->async_close(websocket::close_code::normal,
                                     asio::as_tuple(asio::use_awaitable));
          }
          boost::system::error_code ignored;
          beast::get_lowest_layer(*ws).socket().close(ignored);
        },
        asio::detached);
  }

  const std::optional<corvane::Error>& Cause() const { return err_; }
  const std::optional<std::string>& PeerCloseReason() const { return close_reason_; }

 private:
  corvane::Error record(corvane::Error e) {
    if (!err_) err_ = e;
    return e;
  }

  std::shared_ptr<WS> ws_;
  beast::flat_buffer pending_;
  FramePacker packer_;
  bool closing_ = false;
  std::optional<corvane::Error> err_;
  std::optional<std::string> close_reason_;
};

}  // namespace rerudad::wsframe::testing

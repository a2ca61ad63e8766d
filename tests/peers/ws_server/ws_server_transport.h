#pragma once
// The server end of a tunnel WebSocket offered to a yamux session as its transport: binary,
// unmasked, whole yamux frames per message (the frame packer's grouping). It records the first
// error it met and the reason of a close the peer sent. One reader and one writer at a time, as
// the session guarantees; used on the stream's executor only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/common/error.h"
#include "wsframe/frame_packer.h"
#include "yamux/transport.h"

namespace corvane::ws_server {

struct WsServerTransportOptions {
  // The largest message read; nullopt keeps the stream's own limit.
  std::optional<std::size_t> read_message_max;
  // A text message fails the read.
  bool binary_only = false;
  // The reason close() sends with its normal close code.
  std::string close_reason;
  // How long a close waits for the peer's answer before it drops the socket; nullopt: as long as
  // the peer takes.
  std::optional<std::chrono::milliseconds> close_wait;
};

template <class WS>
class WsServerTransport : public rerudad::yamux::Transport {
 public:
  WsServerTransport(std::shared_ptr<WS> ws, WsServerTransportOptions options)
      : ws_(std::move(ws)), options_(std::move(options)) {
    if (options_.read_message_max) ws_->read_message_max(*options_.read_message_max);
    ws_->binary(true);
  }

  boost::asio::any_io_executor get_executor() override { return ws_->get_executor(); }

  boost::asio::awaitable<Result<std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    namespace websocket = boost::beast::websocket;
    auto ws = ws_;
    while (pending_.size() == 0) {
      auto [ec, n] = co_await ws->async_read(pending_, use_tuple());
      if (ec == websocket::error::closed && !close_reason_) {
        close_reason_ = std::string(ws->reason().reason.c_str());
      }
      if (ec) co_return fail(record(Error("websocket: " + ec.message())));
      if (options_.binary_only && !ws->got_binary())
        co_return fail(record(Error("a text message")));
    }
    const std::size_t n = boost::asio::buffer_copy(buffer, pending_.cdata());
    pending_.consume(n);
    co_return n;
  }

  boost::asio::awaitable<Result<void>> write(
      std::span<const boost::asio::const_buffer> buffers) override {
    auto ws = ws_;
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const auto& b : buffers) {
      pieces.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
    }
    auto messages = packer_.Pack(pieces);
    if (!messages) co_return fail(record(messages.error()));
    // The slices stay valid until the next Pack, which only the next write (after this) makes.
    for (auto m : *messages) {
      auto [ec, n] = co_await ws->async_write(boost::asio::buffer(m.data(), m.size()), use_tuple());
      if (ec) co_return fail(record(Error("websocket: " + ec.message())));
    }
    co_return Result<void>{};
  }

  void close() override { close_with(options_.close_reason); }

  // Starts the close handshake with `reason` (once; later calls do nothing), then drops the
  // socket.
  void close_with(std::string reason) {
    namespace websocket = boost::beast::websocket;
    if (closing_) return;
    closing_ = true;
    boost::asio::co_spawn(
        ws_->get_executor(),
        [ws = ws_, reason = std::move(reason),
         wait = options_.close_wait]() -> boost::asio::awaitable<void> {
          std::optional<boost::asio::steady_timer> deadline;
          if (wait) {
            deadline.emplace(ws->get_executor(), *wait);
            deadline->async_wait([ws](boost::system::error_code ec) {
              if (!ec) drop(*ws);
            });
          }
          if (ws->is_open()) {
            co_await ws->async_close(websocket::close_reason(websocket::close_code::normal, reason),
                                     use_tuple());
          }
          if (deadline) deadline->cancel();
          drop(*ws);
        },
        boost::asio::detached);
  }

  const std::optional<Error>& Cause() const { return err_; }
  const std::optional<std::string>& PeerCloseReason() const { return close_reason_; }

 private:
  static constexpr auto use_tuple() { return boost::asio::as_tuple(boost::asio::use_awaitable); }

  static void drop(WS& ws) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws).socket().close(ignored);
  }

  Error record(Error e) {
    if (!err_) err_ = e;
    return e;
  }

  std::shared_ptr<WS> ws_;
  WsServerTransportOptions options_;
  boost::beast::flat_buffer pending_;
  rerudad::wsframe::FramePacker packer_;
  bool closing_ = false;
  std::optional<Error> err_;
  std::optional<std::string> close_reason_;
};

}  // namespace corvane::ws_server

#include "wsframe/ws_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>

#include "tunnelproto/check_message.h"
#include "tunnelproto/errors.h"

namespace rerudad::wsframe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace detail {

// The WebSocket under a wsConn, with the stream type erased. Shared so that a close still in
// progress outlives the wsConn.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual asio::any_io_executor get_executor() = 0;
  virtual asio::awaitable<boost::system::error_code> read(beast::flat_buffer& into,
                                                          bool& binary) = 0;
  virtual asio::awaitable<boost::system::error_code> write(asio::const_buffer message) = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void closeGracefully() = 0;
  virtual bool closing() const = 0;
};

namespace {

constexpr auto kWriteDeadline = 45s;
constexpr auto kCloseDeadline = 1s;

template <class WS>
class BeastSocket final : public Socket, public std::enable_shared_from_this<BeastSocket<WS>> {
 public:
  explicit BeastSocket(WS ws) : ws_(std::move(ws)), write_timer_(ws_.get_executor()) {
    ws_.read_message_max(kMaxMessage);
    ws_.binary(true);
    // Each message goes out as one frame, masked through a buffer that holds all of it: the
    // defaults (4 KiB fragments) cost a frame and a write call per 4 KiB.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kMaxMessage);
    // Bounds the closing handshake, whichever side starts it; other timeouts stay as set.
    websocket::stream_base::timeout timeouts;
    ws_.get_option(timeouts);
    timeouts.handshake_timeout = kCloseDeadline;
    ws_.set_option(timeouts);
  }

  asio::any_io_executor get_executor() override { return ws_.get_executor(); }

  asio::awaitable<boost::system::error_code> read(beast::flat_buffer& into, bool& binary) override {
    auto [ec, n] = co_await ws_.async_read(into, asio::as_tuple(asio::use_awaitable));
    binary = ws_.got_binary();
    co_return ec;
  }

  asio::awaitable<boost::system::error_code> write(asio::const_buffer message) override {
    // A peer that stops reading must not hold the writer forever.
    write_timer_.expires_after(kWriteDeadline);
    write_timer_.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeSocket();
    });
    auto [ec, n] = co_await ws_.async_write(message, asio::as_tuple(asio::use_awaitable));
    write_timer_.cancel();
    co_return ec;
  }

  websocket::close_reason reason() const override { return ws_.reason(); }
  bool closing() const override { return closing_; }

  void closeGracefully() override {
    if (closing_) return;
    closing_ = true;
    asio::co_spawn(
        ws_.get_executor(),
        [self = this->shared_from_this()]() -> asio::awaitable<void> {
          asio::steady_timer deadline(self->ws_.get_executor(), kCloseDeadline);
          deadline.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->closeSocket();
          });
          if (self->ws_.is_open()) {
            co_await self->ws_.async_close(
                websocket::close_reason(websocket::close_code::normal, "normal"),
                asio::as_tuple(asio::use_awaitable));
          }
          deadline.cancel();
          self->closeSocket();
        },
        asio::detached);
  }

 private:
  void closeSocket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  WS ws_;
  asio::steady_timer write_timer_;
  bool closing_ = false;
};

}  // namespace
}  // namespace detail

wsConn::wsConn(std::shared_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}

wsConn::~wsConn() = default;

asio::any_io_executor wsConn::get_executor() { return socket_->get_executor(); }

corvane::Error wsConn::fail(corvane::Error error, std::optional<std::string> close_reason) {
  std::lock_guard lock(mu_);
  if (!err_) {
    err_ = error;
    close_reason_ = std::move(close_reason);
  }
  return error;
}

std::optional<corvane::Error> wsConn::Cause() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<std::string> wsConn::PeerCloseReason() const {
  std::lock_guard lock(mu_);
  return close_reason_;
}

asio::awaitable<corvane::Result<std::size_t>> wsConn::read_some(asio::mutable_buffer buffer) {
  auto socket = socket_;
  while (pending_.size() == 0) {
    bool binary = false;
    auto ec = co_await socket->read(pending_, binary);
    if (ec && socket->closing()) {
      // Our own close: the peer's answering close message is no reason of the peer's.
      co_return std::unexpected(fail(corvane::Error("websocket: the connection was closed")));
    }
    if (ec == websocket::error::closed) {
      auto reason = socket->reason();
      std::string text(reason.reason.data(), reason.reason.size());
      co_return std::unexpected(
          fail(corvane::Error("websocket: closed by the peer (" + std::to_string(reason.code) +
                              (text.empty() ? std::string() : " " + text) + ")"),
               text));
    }
    if (ec) co_return std::unexpected(fail(corvane::Error("websocket: " + ec.message())));
    if (!binary) {
      co_return std::unexpected(fail(tunnelproto::ProtocolError("a text message after WELCOME")));
    }
    auto data = pending_.cdata();
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    if (auto ok = tunnelproto::CheckMessage(bytes); !ok) {
      pending_.clear();
      co_return std::unexpected(fail(ok.error()));
    }
  }
  std::size_t n = asio::buffer_copy(buffer, pending_.cdata());
  pending_.consume(n);
  co_return n;
}

asio::awaitable<corvane::Result<void>> wsConn::write(std::span<const asio::const_buffer> buffers) {
  auto socket = socket_;
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(buffers.size());
  for (const auto& b : buffers) {
    pieces.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
  }
  auto messages = partial_.Pack(pieces);
  if (!messages) co_return std::unexpected(fail(messages.error()));
  for (auto message : *messages) {
    if (auto sent = co_await send(message); !sent) co_return sent;
  }
  co_return corvane::Result<void>{};
}

asio::awaitable<corvane::Result<void>> wsConn::send(std::span<const std::uint8_t> message) {
  if (auto ok = tunnelproto::CheckMessage(message); !ok) {
    co_return std::unexpected(fail(ok.error()));
  }
  auto ec = co_await socket_->write(asio::buffer(message.data(), message.size()));
  if (ec) co_return std::unexpected(fail(corvane::Error("websocket: " + ec.message())));
  co_return corvane::Result<void>{};
}

void wsConn::close() { socket_->closeGracefully(); }

std::unique_ptr<wsConn> newWSConn(PlainWebSocket ws) {
  return std::make_unique<wsConn>(
      std::make_shared<detail::BeastSocket<PlainWebSocket>>(std::move(ws)));
}

std::unique_ptr<wsConn> newWSConn(TlsWebSocket ws) {
  return std::make_unique<wsConn>(
      std::make_shared<detail::BeastSocket<TlsWebSocket>>(std::move(ws)));
}

}  // namespace rerudad::wsframe

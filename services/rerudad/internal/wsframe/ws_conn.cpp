#include "wsframe/ws_conn.h"

#include <cstring>

#include "tunnelproto/check_message.h"
#include "tunnelproto/errors.h"

namespace rerudad::wsframe {

namespace asio = boost::asio;

wsConn::wsConn(std::shared_ptr<WsClient> ws) : ws_(std::move(ws)) {}

wsConn::~wsConn() = default;

asio::any_io_executor wsConn::get_executor() { return ws_->get_executor(); }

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
  auto ws = ws_;
  while (pending_.empty()) {
    auto message = co_await ws->Read(kMaxMessage);
    if (!message) {
      // A close message of the peer's, not the answer to ours, carries the session's reason.
      if (ws->PeerCloseReason() && !ws->Closing()) {
        co_return std::unexpected(fail(message.error(), *ws->PeerCloseReason()));
      }
      co_return std::unexpected(fail(message.error()));
    }
    if (message->opcode != Opcode::kBinary) {
      co_return std::unexpected(fail(tunnelproto::ProtocolError("a text message after WELCOME")));
    }
    if (auto ok = tunnelproto::CheckMessage(message->payload); !ok) {
      co_return std::unexpected(fail(ok.error()));
    }
    pending_ = message->payload;
  }
  const std::size_t n = std::min(buffer.size(), pending_.size());
  std::memcpy(buffer.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  co_return n;
}

asio::awaitable<corvane::Result<void>> wsConn::write(std::span<const asio::const_buffer> buffers) {
  auto ws = ws_;
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(buffers.size());
  for (const auto& b : buffers) {
    pieces.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
  }
  auto messages = partial_.Pack(pieces);
  if (!messages) co_return std::unexpected(fail(messages.error()));
  if (messages->empty()) co_return corvane::Result<void>{};
  for (auto message : *messages) {
    if (auto ok = tunnelproto::CheckMessage(message); !ok) {
      co_return std::unexpected(fail(ok.error()));
    }
  }
  if (auto sent = co_await ws->Write(Opcode::kBinary, *messages); !sent) {
    co_return std::unexpected(fail(sent.error()));
  }
  co_return corvane::Result<void>{};
}

void wsConn::close() { ws_->Close(); }

std::unique_ptr<wsConn> newWSConn(std::shared_ptr<WsClient> ws) {
  return std::make_unique<wsConn>(std::move(ws));
}

}  // namespace rerudad::wsframe

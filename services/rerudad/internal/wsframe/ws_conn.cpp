#include "wsframe/ws_conn.h"

#include <algorithm>
#include <array>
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

namespace {

constexpr std::size_t kFrameHeader = 12;

// The frames of `buffers` when they lie as the multiplexer writes them, each header a buffer of
// its own followed by its payload's buffer; false when they lie otherwise.
bool framesOf(std::span<const asio::const_buffer> buffers, std::vector<detail::FrameRef>& out) {
  out.clear();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i].size() != kFrameHeader) return false;
    std::span<const std::uint8_t> h(static_cast<const std::uint8_t*>(buffers[i].data()),
                                    kFrameHeader);
    auto size = frameSize(h);
    if (!size) return false;  // the packer reports it
    const std::size_t payload = *size - kFrameHeader;
    if (payload == 0) {
      out.push_back({&buffers[i], nullptr, kFrameHeader});
      continue;
    }
    if (i + 1 >= buffers.size() || buffers[i + 1].size() != payload) return false;
    out.push_back({&buffers[i], &buffers[i + 1], *size});
    ++i;
  }
  return true;
}

std::span<const std::uint8_t> bytesOf(const asio::const_buffer& b) {
  return {static_cast<const std::uint8_t*>(b.data()), b.size()};
}

// The message check of one frame whose payload lies apart from its header. A DATA header is
// checked with its length taken as 0, so that no payload is looked for; framesOf has already
// refused a DATA length above the limit.
corvane::Result<void> checkFrame(const asio::const_buffer& header, std::size_t size) {
  if (size == kFrameHeader) return tunnelproto::CheckMessage(bytesOf(header));
  std::array<std::uint8_t, kFrameHeader> h;
  std::memcpy(h.data(), header.data(), kFrameHeader);
  std::fill(h.begin() + 8, h.end(), 0);
  return tunnelproto::CheckMessage(h);
}

}  // namespace

asio::awaitable<corvane::Result<void>> wsConn::write(std::span<const asio::const_buffer> buffers) {
  co_return co_await write_consuming(buffers, {});
}

asio::awaitable<corvane::Result<void>> wsConn::write_consuming(
    std::span<const asio::const_buffer> buffers, std::span<const bool> consumable) {
  auto ws = ws_;
  // Whole frames go from the multiplexer's buffers straight into the batch (a consumable
  // payload without a copy); anything else passes through the packer, which keeps a frame's
  // start until its end arrives.
  if (partial_.Held() == 0 && framesOf(buffers, frames_)) {
    if (!ws->SendsInPlace()) consumable = {};
    std::size_t i = 0;
    while (i < frames_.size()) {
      std::size_t end = i, size = 0;
      while (end < frames_.size() && size + frames_[end].size <= kMaxMessage) {
        size += frames_[end++].size;
      }
      ws->BeginMessage(Opcode::kBinary, size);
      for (; i < end; ++i) {
        const auto& f = frames_[i];
        if (auto ok = checkFrame(*f.header, f.size); !ok) {
          ws->DropBatch();
          co_return std::unexpected(fail(ok.error()));
        }
        ws->AppendCopy(bytesOf(*f.header));
        if (f.payload == nullptr) continue;
        const auto index = static_cast<std::size_t>(f.payload - buffers.data());
        if (index < consumable.size() && consumable[index]) {
          // Only the caller holds these bytes, and it has given them up.
          ws->AppendInPlace(std::span(
              static_cast<std::uint8_t*>(const_cast<void*>(f.payload->data())), f.payload->size()));
        } else {
          ws->AppendCopy(bytesOf(*f.payload));
        }
      }
    }
  } else {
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
        ws->DropBatch();
        co_return std::unexpected(fail(ok.error()));
      }
      auto room = ws->AddMessage(Opcode::kBinary, message.size());
      std::memcpy(room.data(), message.data(), message.size());
    }
  }
  if (auto sent = co_await ws->SendBatch(); !sent) co_return std::unexpected(fail(sent.error()));
  co_return corvane::Result<void>{};
}

void wsConn::close() { ws_->Close(); }

std::unique_ptr<wsConn> newWSConn(std::shared_ptr<WsClient> ws) {
  return std::make_unique<wsConn>(std::move(ws));
}

}  // namespace rerudad::wsframe

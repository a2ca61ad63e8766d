#include "wsframe/tls_byte_stream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <pthread.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <tuple>

#include "wsframe/move_socket.h"

namespace rerudad::wsframe {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRecord = 16 * 1024;   // the largest TLS record's plaintext
constexpr std::size_t kSlice = 1024 * 1024;  // the most ciphertext a write queues before sending

// The oldest error on OpenSSL's queue, as asio reports it.
error_code QueuedError() {
  const auto code = static_cast<int>(ERR_get_error());
  if (code == 0) return ssl::error::unspecified_system_error;
  return error_code(code, asio::error::get_ssl_category());
}

}  // namespace

TlsByteStream::Loop::Loop(const char* name)
    : thread([this, name] {
        pthread_setname_np(pthread_self(), name);
        context.run();
      }) {}

TlsByteStream::TlsByteStream(tcp::socket socket, SSL* ssl, std::size_t receive_chunk)
    : caller_(socket.get_executor()),
      socket_(std::move(socket)),
      // Room for two whole records of any size, so that a record is never stuck half in.
      buffers_(std::max<std::size_t>(receive_chunk, 2 * (kRecord + 512))),
      ssl_(ssl) {
  staged_.reserve(kRecord);
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsByteStream::~TlsByteStream() {
  if (loop_) {
    // Closes as Close does, if not yet, without waiting for the peer's end; the close ends
    // within kCloseGrace, and with it whatever still runs on the stream's thread, before its
    // memory goes.
    CloseAhead();
    asio::post(loop_->context, [this] { Hurry(); });
    loop_->work.reset();
    loop_->thread.join();
  }
  if (read_loop_) {
    // The close shut the socket down, which ends its reads.
    read_loop_->work.reset();
    read_loop_->thread.join();
  }
  if (!loop_) CloseInline();
  SSL_free(ssl_);
}

asio::awaitable<TlsByteStream::HandshakeResult> TlsByteStream::Handshake(tcp::socket socket,
                                                                         ssl::context& context,
                                                                         const std::string& host,
                                                                         Options options) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context.native_handle());
  if (ssl == nullptr) co_return std::unexpected(QueuedError());
  std::unique_ptr<TlsByteStream> stream(
      new TlsByteStream(std::move(socket), ssl, options.receive_chunk));
  if (auto ec = stream->Configure(host)) co_return std::unexpected(ec);
  if (options.run_ahead && options.split) stream->WatchSecrets(context.native_handle());
  struct AbortHook {
    std::function<void()>* slot;
    ~AbortHook() {
      if (slot != nullptr) *slot = nullptr;
    }
  } hook{options.abort};
  if (hook.slot != nullptr) *hook.slot = [p = stream.get()] { p->Close(); };
  if (auto ec = co_await stream->RunHandshake()) co_return std::unexpected(ec);
  if (options.run_ahead) {
    if (auto ec = stream->MoveToLoop()) co_return std::unexpected(ec);
    if (auto ec = stream->TrySplit()) co_return std::unexpected(ec);
  }
  co_return stream;
}

error_code TlsByteStream::MoveToLoop() {
  try {
    loop_ = std::make_unique<Loop>();
  } catch (const std::system_error& e) {
    return e.code();
  }
  if (auto ec = MoveSocket(socket_, loop_->context.get_executor())) return ec;
  error_code ec;
  socket_.non_blocking(true, ec);
  free_.reserve(kPlainBuffers);
  for (std::size_t i = 0; i < kPlainBuffers; ++i) {
    free_.push_back(
        Plain{std::make_unique_for_overwrite<std::uint8_t[]>(kPlainBuffer + kPlainSlack)});
  }
  filling_ = std::move(free_.back());
  free_.pop_back();
  return ec;
}

asio::awaitable<ReadResult> TlsByteStream::read_some(asio::mutable_buffer buffer) {
  if (loop_) return ReadAhead(buffer);
  return ReadInline(buffer);
}

asio::awaitable<error_code> TlsByteStream::write(std::span<const asio::const_buffer> buffers) {
  if (loop_) return WriteAhead(buffers);
  return WriteInline(buffers);
}

void TlsByteStream::Close() {
  if (loop_) {
    CloseAhead();
  } else {
    CloseInline();
  }
}

void TlsByteStream::RequestKeyUpdate() {
  if (!loop_) {
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    return;
  }
  asio::post(loop_->context, [this] {
    if (closed_) return;
    if (!seal_) {
      SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
      return;
    }
    update_wanted_ = true;
    output_.notify_all();
  });
}

std::size_t TlsByteStream::Buffered() {
  if (!loop_) return 0;
  std::lock_guard lock(mu_);
  std::size_t n = reading_.size - reading_.at + filled_;
  for (const auto& p : ready_) n += p.size - p.at;
  return n;
}

error_code TlsByteStream::Configure(const std::string& host) {
  // An empty name would switch the host check off instead of failing it.
  if (host.empty()) return make_error_code(boost::system::errc::invalid_argument);
  BIO* bio = buffers_.NewBio();
  if (bio == nullptr) return QueuedError();
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  // A renegotiation would make writes wait for reads; the tunnel never needs one.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl_));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  error_code not_address;
  asio::ip::make_address(host, not_address);
  if (!not_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return QueuedError();
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) != 1) {
    return QueuedError();
  }
  return {};
}

error_code TlsByteStream::ErrorOf(int ret) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      return QueuedError();
    default:  // our BIO never blocks a write, and reads that would block are handled before
      return ssl::error::unspecified_system_error;
  }
}

asio::awaitable<error_code> TlsByteStream::RunHandshake() {
  for (;;) {
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_);
    const bool want_read = ret != 1 && SSL_get_error(ssl_, ret) == SSL_ERROR_WANT_READ;
    error_code ec = ret == 1 || want_read ? error_code() : ErrorOf(ret);
    // Send what the step produced, a failure's alert included.
    if (!buffers_.outgoing().empty()) {
      if (auto sent = co_await Flush(); sent && !ec) ec = sent;
    }
    if (ec || !want_read) co_return ec;
    if (auto received = co_await Receive()) co_return received;
  }
}

asio::awaitable<ReadResult> TlsByteStream::ReadInline(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return ReadResult{};
  auto* out = static_cast<std::uint8_t*>(buffer.data());
  for (;;) {
    if (read_error_) co_return ReadResult{read_error_, 0};
    if (closed_) co_return ReadResult{asio::error::operation_aborted, 0};
    // Decrypt whatever whole records have arrived, as far as the buffer goes.
    std::size_t n = 0;
    while (n < buffer.size()) {
      std::size_t got = 0;
      ERR_clear_error();
      const int ret = SSL_read_ex(ssl_, out + n, buffer.size() - n, &got);
      if (ret == 1) {
        n += got;
        continue;
      }
      if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ) read_error_ = ErrorOf(ret);
      break;
    }
    if (!buffers_.outgoing().empty()) {
      // An alert (a refused renegotiation, a failure): on its way before the reader goes on.
      if (auto sent = co_await Flush(); sent && !read_error_) read_error_ = sent;
    }
    if (n > 0) co_return ReadResult{{}, n};  // a stored error comes with the next read
    if (read_error_) continue;
    if (auto received = co_await Receive()) read_error_ = received;
  }
}

asio::awaitable<error_code> TlsByteStream::Receive() {
  if (closed_) co_return asio::error::operation_aborted;
  auto space = buffers_.ReceiveSpace();
  if (space.empty()) co_return ssl::error::unspecified_system_error;  // OpenSSL took nothing
  // asio asks the socket at once only while it may hold bytes (the last receive filled its
  // buffer, or the socket was seen readable since), else waits for it to be readable.
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kUseTuple);
  if (closed_) co_return asio::error::operation_aborted;
  if (ec == asio::error::eof) {
    // A close_notify would have ended the stream before we came to read again.
    co_return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0
        ? error_code(asio::error::eof)
        : error_code(ssl::error::stream_truncated);
  }
  if (ec) co_return ec;
  buffers_.Received(n);
  co_return error_code{};
}

asio::awaitable<error_code> TlsByteStream::WriteInline(
    std::span<const asio::const_buffer> buffers) {
  if (send_error_) co_return send_error_;
  if (closed_) co_return asio::error::operation_aborted;
  if (auto ec = co_await EncryptAll(buffers)) co_return ec;
  co_return co_await Flush();
}

asio::awaitable<error_code> TlsByteStream::EncryptAll(std::span<const asio::const_buffer> buffers) {
  for (const auto& b : buffers) {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    std::size_t left = b.size();
    while (left > 0) {
      const std::size_t take = Encrypt(p, left);
      if (send_error_) co_return send_error_;
      p += take;
      left -= take;
      // A huge write goes out in slices, so that its ciphertext never sits in memory whole.
      if (buffers_.outgoing().size() >= kSlice) {
        if (auto ec = co_await Flush()) co_return ec;
      }
    }
  }
  if (!staged_.empty()) {
    EncryptRaw(staged_.data(), staged_.size());
    staged_.clear();
    if (send_error_) co_return send_error_;
  }
  co_return error_code{};
}

std::size_t TlsByteStream::Encrypt(const std::uint8_t* data, std::size_t size) {
  if (staged_.empty() && size >= kRecord) {
    // Whole records straight from the caller's bytes.
    const std::size_t take = std::min(size - size % kRecord, kSlice);
    EncryptRaw(data, take);
    return take;
  }
  const std::size_t take = std::min(size, kRecord - staged_.size());
  staged_.insert(staged_.end(), data, data + take);
  if (staged_.size() == kRecord) {
    EncryptRaw(staged_.data(), staged_.size());
    staged_.clear();
  }
  return take;
}

void TlsByteStream::EncryptRaw(const std::uint8_t* data, std::size_t size) {
  if (seal_) {
    SealRaw(data, size);
    return;
  }
  std::size_t done = 0;
  ERR_clear_error();
  const int ret = SSL_write_ex(ssl_, data, size, &done);
  if (ret != 1 || done != size) send_error_ = ErrorOf(ret);
}

asio::awaitable<error_code> TlsByteStream::Flush() {
  // Our bytes are sent once everything queued before them and they themselves are.
  const std::uint64_t target = sent_ + in_flight_.size() + buffers_.outgoing().size();
  while (sent_ < target) {
    if (send_error_) co_return send_error_;
    if (sending_) {
      co_await send_done_.wait();
      continue;
    }
    sending_ = true;
    in_flight_.swap(buffers_.outgoing());
    const error_code ec = co_await SendAll(asio::buffer(in_flight_));
    sending_ = false;
    if (ec) {
      send_error_ = closed_ ? error_code(asio::error::operation_aborted) : ec;
    } else {
      sent_ += in_flight_.size();
    }
    in_flight_.clear();
    send_done_.notify_all();
  }
  co_return error_code{};
}

asio::awaitable<error_code> TlsByteStream::SendAll(asio::const_buffer bytes) {
  // asio::async_write would cut the batch into 64 KiB sends; the kernel takes more at once.
  while (bytes.size() > 0) {
    auto [ec, n] = co_await socket_.async_write_some(bytes, kUseTuple);
    if (ec) co_return ec;
    bytes += n;
  }
  co_return error_code{};
}

void TlsByteStream::CloseInline() {
  if (closed_) return;
  // A write on the socket is cut short mid-record, and a failed handshake or connection has no
  // clean end to make: those close at once.
  const bool clean = !sending_ && !send_error_ && SSL_is_init_finished(ssl_) == 1 &&
                     (!read_error_ || read_error_ == asio::error::eof);
  std::vector<std::uint8_t> last;
  if (clean) {
    ERR_clear_error();
    if (SSL_shutdown(ssl_) >= 0) last.swap(buffers_.outgoing());
    ERR_clear_error();
  }
  if (last.empty()) {
    CloseSocket();
    return;
  }
  closed_ = true;
  error_code ignored;
  socket_.cancel(ignored);  // a pending read ends now, aborted
  // The end outlives the stream: the grace's timer owns it, and closes the socket when it fires
  // or when the end, done, cancels it.
  struct Ending {
    tcp::socket socket;
    asio::steady_timer grace;
  };
  auto ending = std::make_shared<Ending>(
      Ending{std::move(socket_), asio::steady_timer(caller_, kCloseGrace)});
  ending->grace.async_wait([ending](error_code) {
    error_code ignored;
    ending->socket.close(ignored);
  });
  auto end = [](std::shared_ptr<Ending> e,
                std::vector<std::uint8_t> bytes) -> asio::awaitable<void> {
    // The close_notify after every byte written, a FIN, then what the peer still sends, dropped,
    // until its end: closing with input unread would answer with a reset that drops what the
    // kernel had yet to send.
    auto [ec, n] = co_await asio::async_write(e->socket, asio::buffer(bytes), kUseTuple);
    if (!ec) {
      e->socket.shutdown(tcp::socket::shutdown_send, ec);
      std::vector<std::uint8_t> sink(16 * 1024);
      while (!ec)
        std::tie(ec, n) = co_await e->socket.async_read_some(asio::buffer(sink), kUseTuple);
    }
    e->grace.cancel();
  };
  asio::co_spawn(caller_, end(ending, std::move(last)), asio::detached);
}

void TlsByteStream::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace rerudad::wsframe

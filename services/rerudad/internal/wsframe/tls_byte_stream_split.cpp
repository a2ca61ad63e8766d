// TlsByteStream with each direction on its own thread: the traffic secrets taken from OpenSSL's
// key log, the choice after the handshake, the reader on rr-tls-read (receive, open records,
// hand plaintext over as the in-line reader does) and the sealing of records on rr-tls. The two
// threads share nothing but what mu_ guards and read_drop_; each has its own descriptor of the
// socket, so neither asio socket is ever used from two threads.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>

#include "wsframe/tls_byte_stream.h"

namespace rerudad::wsframe {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A handshake message after the handshake is a ticket or a key update; none comes near this.
constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;
// Records sealed under one key before the writer moves to the next on its own, far inside the
// limit AES-GCM sets (2^24.5 records).
constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 23;

error_code SslReason(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                    asio::error::get_ssl_category());
}

// The fatal alert that answers a record the opener refused.
std::uint8_t AlertFor(const error_code& ec) {
  switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
      return SSL_AD_BAD_RECORD_MAC;
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
    case SSL_R_DATA_LENGTH_TOO_LONG:
      return SSL_AD_RECORD_OVERFLOW;
    case SSL_R_UNEXPECTED_RECORD:
    case SSL_R_UNEXPECTED_MESSAGE:
      return SSL_AD_UNEXPECTED_MESSAGE;
    case SSL_R_BAD_LENGTH:
      return SSL_AD_DECODE_ERROR;
    default:
      return SSL_AD_INTERNAL_ERROR;
  }
}

int SecretsIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void OnKeyLog(const SSL* ssl, const char* line) {
  auto* secrets = static_cast<tls13::TrafficSecrets*>(SSL_get_ex_data(ssl, SecretsIndex()));
  if (secrets != nullptr) secrets->Take(line);
}

}  // namespace

void TlsByteStream::PrepareForSplit(ssl::context& context) {
  SecretsIndex();  // allocated before any connection looks for it
  SSL_CTX* ctx = context.native_handle();
  if (SSL_CTX_get_keylog_callback(ctx) == nullptr) SSL_CTX_set_keylog_callback(ctx, &OnKeyLog);
}

void TlsByteStream::WatchSecrets(SSL_CTX* context) {
  // Only read here: the context may be in use by other connections on other threads.
  if (SecretsIndex() < 0 || SSL_CTX_get_keylog_callback(context) != &OnKeyLog) return;
  secrets_ = std::make_unique<tls13::TrafficSecrets>();
  if (SSL_set_ex_data(ssl_, SecretsIndex(), secrets_.get()) != 1) secrets_.reset();
}

error_code TlsByteStream::TrySplit() {
  if (!secrets_) return {};
  SSL_set_ex_data(ssl_, SecretsIndex(), nullptr);
  const auto secrets = std::move(secrets_);  // wiped when this returns
  if (SSL_version(ssl_) != TLS1_3_VERSION || SSL_has_pending(ssl_) ||
      !buffers_.outgoing().empty()) {
    return {};
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  if (cipher == nullptr) return {};
  const auto suite = tls13::SuiteOf(SSL_CIPHER_get_protocol_id(cipher));
  if (!suite) return {};
  // As a client we write with the client's secret and read with the server's; nothing has been
  // protected under either yet (the handshake's last flight used the handshake keys).
  auto seal = tls13::RecordProtection::Make(*suite, secrets->client);
  auto open = tls13::RecordProtection::Make(*suite, secrets->server);
  if (!seal || !open) return {};
  error_code ec;
  const int fd = ::dup(socket_.native_handle());
  if (fd < 0) return error_code(errno, boost::system::system_category());
  try {
    read_loop_ = std::make_unique<Loop>("rr-tls-read");
  } catch (const std::system_error& e) {
    ::close(fd);
    return e.code();
  }
  read_socket_.emplace(read_loop_->context);
  const auto endpoint = socket_.local_endpoint(ec);
  if (!ec) read_socket_->assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  read_socket_->non_blocking(true, ec);
  seal_ = std::move(seal);
  open_ = std::move(open);
  return ec;
}

void TlsByteStream::StartSplitReader() {
  // On rr-tls; the reader's end is told back there, where the closer waits for it.
  asio::co_spawn(read_loop_->context, SplitReader(), [this](const std::exception_ptr&) {
    asio::post(loop_->context, [this] {
      reader_running_ = false;
      progress_.notify_all();
    });
  });
}

asio::awaitable<void> TlsByteStream::SplitReader() {
  // Once the socket said its end, it is not asked again: a read after the end waits for a
  // readiness that never comes.
  bool socket_ended = false;
  for (;;) {
    if (read_drop_) break;
    bool full = false;
    error_code ec = OpenRecords(full);
    if (filling_.size > 0) {
      bool held = false;
      Parking reader;
      {
        std::lock_guard lock(mu_);
        filled_ = filling_.size;
        held = !HandOver();
        reader = std::move(reader_);
      }
      reader.Wake();
      // Every buffer full or being read: the socket waits, which holds the peer back.
      while (held && !read_drop_) {
        co_await room_.wait();
        if (read_drop_) break;
        {
          std::lock_guard lock(mu_);
          held = !HandOver();
          if (!held) reader = std::move(reader_);
        }
        reader.Wake();
      }
      if (read_drop_) break;
    }
    if (!ec && !full) {
      ec = co_await ReceiveSplit();
      socket_ended = bool(ec);
    }
    if (ec) {
      // After the bytes before it, as in line. A record refused is answered with its alert,
      // which the writer sends when it next looks: the reader never waits for it.
      Parking reader;
      bool kick = false;
      {
        std::lock_guard lock(mu_);
        if (!read_end_) read_end_ = ec;
        if (refusal_) {
          alert_owed_ = refusal_;
          kick = std::exchange(wants_output_, false);
        }
        reader = std::move(reader_);
      }
      reader.Wake();
      if (kick) Kick(output_, loop_->context);
      break;
    }
  }
  // Closing, or after a refused record: what the peer still sends is dropped until its end (or
  // the close's shutdown), so that no input left unread turns the close into a reset that would
  // drop what we had yet to send, the alert included.
  if ((read_drop_ || refusal_ != 0) && !socket_ended) co_await DropInput();
  error_code ignored;
  read_socket_->close(ignored);
}

error_code TlsByteStream::OpenRecords(bool& full) {
  // Every whole record that arrived, straight into the plaintext buffer, as far as it goes.
  for (;;) {
    const auto unread = buffers_.Unconsumed();
    error_code ec;
    const auto body = tls13::RecordProtection::BodyLength(unread, ec);
    if (ec) return Refuse(AlertFor(ec), ec);
    if (!body || unread.size() < tls13::kHeader + *body) return {};
    const std::size_t inner = *body - tls13::kTag;
    // Its content (at most inner - 1 bytes) must fit; the slack takes the type byte after it.
    if (kPlainBuffer - filling_.size < inner - 1) {
      full = true;
      return {};
    }
    const std::span<std::uint8_t> out(filling_.data.get() + filling_.size,
                                      kPlainBuffer + kPlainSlack - filling_.size);
    tls13::RecordProtection::Opened opened;
    if (auto failed = open_->Open(unread.first(tls13::kHeader + *body), out, opened)) {
      return Refuse(AlertFor(failed), failed);
    }
    buffers_.Consume(tls13::kHeader + *body);
    if (opened.type == tls13::kApplicationData) {
      filling_.size += opened.size;
      continue;
    }
    if (auto control = OnControl(opened.type, out.first(opened.size))) return control;
  }
}

error_code TlsByteStream::OnControl(std::uint8_t type, std::span<const std::uint8_t> content) {
  if (type == tls13::kAlert) {
    if (content.size() != 2) return Refuse(SSL_AD_DECODE_ERROR, SslReason(SSL_R_BAD_LENGTH));
    if (content[1] == SSL_AD_CLOSE_NOTIFY) return asio::error::eof;
    return SslReason(SSL_AD_REASON_OFFSET + content[1]);  // the peer's: nothing to answer
  }
  if (type != tls13::kHandshake || content.empty()) {
    return Refuse(SSL_AD_UNEXPECTED_MESSAGE, SslReason(SSL_R_UNEXPECTED_RECORD));
  }
  handshake_in_.insert(handshake_in_.end(), content.begin(), content.end());
  while (handshake_in_.size() >= 4) {
    const std::size_t size = (std::size_t{handshake_in_[1]} << 16) |
                             (std::size_t{handshake_in_[2]} << 8) | handshake_in_[3];
    if (size > kMaxHandshakeMessage) {
      return Refuse(SSL_AD_ILLEGAL_PARAMETER, SslReason(SSL_R_EXCESSIVE_MESSAGE_SIZE));
    }
    if (handshake_in_.size() < 4 + size) break;
    switch (handshake_in_[0]) {
      case SSL3_MT_NEWSESSION_TICKET:
        break;  // the tunnel never resumes a session
      case SSL3_MT_KEY_UPDATE: {
        if (size != 1) return Refuse(SSL_AD_DECODE_ERROR, SslReason(SSL_R_BAD_KEY_UPDATE));
        if (handshake_in_[4] > SSL_KEY_UPDATE_REQUESTED) {
          return Refuse(SSL_AD_ILLEGAL_PARAMETER, SslReason(SSL_R_BAD_KEY_UPDATE));
        }
        // The next record is under the new keys: nothing of this one may follow.
        if (handshake_in_.size() != 5) {
          return Refuse(SSL_AD_UNEXPECTED_MESSAGE, SslReason(SSL_R_NOT_ON_RECORD_BOUNDARY));
        }
        if (auto ec = open_->Update()) return Refuse(SSL_AD_INTERNAL_ERROR, ec);
        if (handshake_in_[4] == SSL_KEY_UPDATE_REQUESTED) {
          bool kick = false;
          {
            std::lock_guard lock(mu_);
            update_owed_ = true;
            kick = std::exchange(wants_output_, false);
          }
          if (kick) Kick(output_, loop_->context);
        }
        break;
      }
      default:
        return Refuse(SSL_AD_UNEXPECTED_MESSAGE, SslReason(SSL_R_UNEXPECTED_MESSAGE));
    }
    handshake_in_.erase(handshake_in_.begin(), handshake_in_.begin() + 4 + size);
  }
  return {};
}

error_code TlsByteStream::Refuse(std::uint8_t alert, error_code ec) {
  refusal_ = alert;
  return ec;
}

asio::awaitable<error_code> TlsByteStream::ReceiveSplit() {
  auto space = buffers_.ReceiveSpace();
  if (space.empty()) co_return ssl::error::unspecified_system_error;
  auto [ec, n] =
      co_await read_socket_->async_read_some(asio::buffer(space.data(), space.size()), kUseTuple);
  // A close_notify would have ended the reader before it came to receive again.
  if (ec == asio::error::eof) co_return ssl::error::stream_truncated;
  if (ec) co_return ec;
  buffers_.Received(n);
  co_return error_code{};
}

asio::awaitable<void> TlsByteStream::DropInput() {
  std::vector<std::uint8_t> sink(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await read_socket_->async_read_some(asio::buffer(sink), kUseTuple);
    if (ec) co_return;
  }
}

void TlsByteStream::SealRaw(const std::uint8_t* data, std::size_t size) {
  auto& out = buffers_.outgoing();
  out.reserve(out.size() + size + (size / tls13::kMaxPlaintext + 1) * 32);
  while (size > 0 && !send_error_) {
    if (seal_->sequence() >= kRecordsPerKey) SealKeyUpdate(false);
    const std::size_t take = std::min(size, tls13::kMaxPlaintext);
    if (auto ec = seal_->Seal(tls13::kApplicationData, {data, take}, out)) send_error_ = ec;
    data += take;
    size -= take;
  }
}

void TlsByteStream::SealKeyUpdate(bool request) {
  const std::uint8_t message[] = {SSL3_MT_KEY_UPDATE, 0, 0, 1,
                                  request ? std::uint8_t{SSL_KEY_UPDATE_REQUESTED}
                                          : std::uint8_t{SSL_KEY_UPDATE_NOT_REQUESTED}};
  error_code ec = seal_->Seal(tls13::kHandshake, message, buffers_.outgoing());
  if (!ec) ec = seal_->Update();
  if (ec && !send_error_) send_error_ = ec;
}

bool TlsByteStream::TakeKeyUpdate() { return std::exchange(update_owed_, false) || update_wanted_; }

bool TlsByteStream::SealOwedAlert() {
  Parking writer, reader;
  std::uint8_t alert = 0;
  {
    std::lock_guard lock(mu_);
    alert = std::exchange(alert_owed_, 0);
    if (alert == 0 || close_sealed_) return false;
    // Nothing may follow the alert: every later write fails as the reads do.
    if (!write_end_) write_end_ = read_end_;
    writer = std::move(writer_);
    reader = std::move(reader_);
  }
  writer.Wake();
  reader.Wake();
  close_sealed_ = true;
  alert_sealed_ = true;
  const std::uint8_t record[] = {SSL3_AL_FATAL, alert};
  if (auto ec = seal_->Seal(tls13::kAlert, record, buffers_.outgoing()); ec && !send_error_) {
    send_error_ = ec;
  }
  return true;
}

bool TlsByteStream::SealCloseNotify() {
  close_sealed_ = true;
  const std::uint8_t alert[] = {SSL3_AL_WARNING, SSL_AD_CLOSE_NOTIFY};
  return !seal_->Seal(tls13::kAlert, alert, buffers_.outgoing());
}

}  // namespace rerudad::wsframe

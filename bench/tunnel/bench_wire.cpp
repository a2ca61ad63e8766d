#include "bench_wire.h"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "tunnelproto/constants.h"

namespace corvane::bench {

namespace tp = rerudad::tunnelproto;
namespace ws = rerudad::wsframe;

namespace {

bool send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w, n -= std::size_t(w);
  }
  return true;
}

class PlainWire final : public Wire {
 public:
  using Wire::Wire;
  ssize_t read_some(std::uint8_t* buf, std::size_t cap) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  bool write_all(iovec* iov, int count) override {
    while (count > 0) {
      // sendmsg for MSG_NOSIGNAL: a peer that is gone must end the write with EPIPE, not end
      // the process with SIGPIPE.
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(std::min(count, IOV_MAX));
      const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      std::size_t left = std::size_t(w);
      while (count > 0 && left >= iov->iov_len) left -= iov->iov_len, ++iov, --count;
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return true;
  }
};

// TLS over memory BIOs: the socket I/O happens outside OpenSSL, so one send carries every record
// of a batch, and the lock around the SSL object is held only inside the SSL calls (OpenSSL does
// not allow one SSL to be used from two threads at once).
class TlsWire final : public Wire {
 public:
  TlsWire(int fd, SSL_CTX* ctx) : Wire(fd), ssl_(SSL_new(ctx)) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    net_.resize(256 * 1024);
  }
  ~TlsWire() override { SSL_free(ssl_); }

  bool handshake() {
    for (;;) {
      int r, err;
      {
        std::lock_guard lock(ssl_mu_);
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
      }
      if (!flush()) return false;
      if (r == 1) return true;
      if (err != SSL_ERROR_WANT_READ || !pull()) return false;
    }
  }

  ssize_t read_some(std::uint8_t* buf, std::size_t cap) override {
    for (;;) {
      std::size_t total = 0;
      int err = SSL_ERROR_NONE;
      bool output = false;
      {
        std::lock_guard lock(ssl_mu_);
        // Bounded, so that the writer's SSL_write does not wait long for the lock.
        cap = std::min<std::size_t>(cap, 256 * 1024);
        while (total < cap) {
          std::size_t n = 0;
          if (SSL_read_ex(ssl_, buf + total, cap - total, &n) != 1) {
            err = SSL_get_error(ssl_, 0);
            break;
          }
          total += n;
        }
        output = BIO_ctrl_pending(wbio_) > 0;
      }
      if (output && !flush()) return -1;
      if (total > 0) return ssize_t(total);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err != SSL_ERROR_WANT_READ) return -1;
      const ssize_t n = ::recv(fd_, net_.data(), net_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n;
      std::lock_guard lock(ssl_mu_);
      BIO_write(rbio_, net_.data(), int(n));
    }
  }

  bool write_all(iovec* iov, int count) override {
    // Gathered first, so that records are full-sized rather than one per header.
    std::lock_guard send(send_mu_);
    plain_.clear();
    for (int i = 0; i < count; ++i) {
      const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
      plain_.insert(plain_.end(), p, p + iov[i].iov_len);
    }
    {
      std::lock_guard lock(ssl_mu_);
      std::size_t n = 0;
      if (!plain_.empty() && SSL_write_ex(ssl_, plain_.data(), plain_.size(), &n) != 1) {
        return false;
      }
      take_output();
    }
    return send_all(fd_, cipher_.data(), cipher_.size());
  }

 private:
  // Moves what OpenSSL wrote into cipher_; the caller holds ssl_mu_.
  void take_output() {
    cipher_.resize(BIO_ctrl_pending(wbio_));
    if (!cipher_.empty()) BIO_read(wbio_, cipher_.data(), int(cipher_.size()));
  }
  bool flush() {
    std::lock_guard send(send_mu_);
    {
      std::lock_guard lock(ssl_mu_);
      take_output();
    }
    return send_all(fd_, cipher_.data(), cipher_.size());
  }
  bool pull() {
    const ssize_t n = ::recv(fd_, net_.data(), net_.size(), 0);
    if (n <= 0) return false;
    std::lock_guard lock(ssl_mu_);
    BIO_write(rbio_, net_.data(), int(n));
    return true;
  }

  SSL* ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex ssl_mu_;                 // the SSL object and its BIOs
  std::mutex send_mu_;                // order of ciphertext on the socket; taken before ssl_mu_
  std::vector<std::uint8_t> net_;     // reader thread only
  std::vector<std::uint8_t> plain_;   // under send_mu_
  std::vector<std::uint8_t> cipher_;  // under send_mu_
};

}  // namespace

void Wire::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::unique_ptr<Wire> plain_wire(int fd) { return std::make_unique<PlainWire>(fd); }

std::unique_ptr<Wire> tls_wire(int fd, SSL_CTX* ctx) {
  auto tls = std::make_unique<TlsWire>(fd, ctx);
  if (!tls->handshake()) return nullptr;
  return tls;
}

// A server frame header (never masked) for a payload of `n` bytes; returns its size (2, 4, 10).
std::size_t server_header(ws::Opcode op, std::uint64_t n, std::uint8_t* out) {
  out[0] = 0x80 | std::uint8_t(op);
  if (n < 126) {
    out[1] = std::uint8_t(n);
    return 2;
  }
  if (n <= 0xffff) {
    out[1] = 126, out[2] = std::uint8_t(n >> 8), out[3] = std::uint8_t(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = std::uint8_t(n >> (56 - 8 * i));
  return 10;
}

std::string ws_message(ws::Opcode op, std::string_view payload) {
  std::string out(10 + payload.size(), '\0');
  const auto h = server_header(op, payload.size(), reinterpret_cast<std::uint8_t*>(out.data()));
  std::memcpy(out.data() + h, payload.data(), payload.size());
  out.resize(h + payload.size());
  return out;
}

// nullopt while incomplete; an error for reserved bits, an unmasked frame or a bad length.
corvane::Result<std::optional<ClientFrame>> parse_client_header(const std::uint8_t* p,
                                                                std::size_t n) {
  if (n < 2) return std::nullopt;
  ClientFrame f;
  f.fin = (p[0] & 0x80) != 0;
  f.opcode = p[0] & 0x0f;
  if ((p[0] & 0x70) != 0) return corvane::fail("websocket: reserved bits set");
  if ((p[1] & 0x80) == 0) return corvane::fail("websocket: an unmasked client frame");
  std::size_t need = 2;
  std::uint64_t len = p[1] & 0x7f;
  if (len == 126) need += 2;
  if (len == 127) need += 8;
  need += 4;
  if (n < need) return std::nullopt;
  if (len == 126) len = (std::uint64_t(p[2]) << 8) | p[3];
  if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
  }
  if (len > tp::kMaxBinaryMessage + 16) return corvane::fail("websocket: frame too long");
  if ((f.opcode & 0x8) != 0 && (len > ws::kMaxControlPayload || !f.fin)) {
    return corvane::fail("websocket: bad control frame");
  }
  const std::uint8_t* k = p + need - 4;
  f.mask = (std::uint32_t(k[0]) << 24) | (std::uint32_t(k[1]) << 16) | (std::uint32_t(k[2]) << 8) |
           std::uint32_t(k[3]);
  f.length = len;
  f.header_size = need;
  return f;
}

ssize_t Inbound::fill(Wire& wire) {
  if (begin == end) begin = end = 0;
  if (buf.size() - end < 65536 && begin > 0) {
    std::memmove(buf.data(), buf.data() + begin, size());
    end -= begin, begin = 0;
  }
  const ssize_t n = wire.read_some(buf.data() + end, buf.size() - end);
  if (n > 0) end += std::size_t(n);
  return n;
}

// One whole client message during the upgrade's sign-in (text, small).
corvane::Result<std::string> read_text(Wire& wire, Inbound& in) {
  for (;;) {
    auto f = parse_client_header(in.data(), in.size());
    if (!f) return std::unexpected(f.error());
    if (*f && in.size() >= (*f)->header_size + (*f)->length) {
      const auto& h = **f;
      std::uint8_t* p = in.data() + h.header_size;
      ws::Mask({p, std::size_t(h.length)}, h.mask);
      in.begin += h.header_size + h.length;
      if (h.opcode != std::uint8_t(ws::Opcode::kText) || !h.fin) {
        return corvane::fail("expected one whole text message");
      }
      return std::string(reinterpret_cast<char*>(p), h.length);
    }
    if (in.fill(wire) <= 0) return corvane::fail("the connector closed during sign-in");
  }
}

}  // namespace corvane::bench

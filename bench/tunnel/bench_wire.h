#pragma once
// The bench service's connection: its bytes, plain or through TLS (`Wire`, blocking; one thread
// may read while another writes), the server side of WebSocket framing the service needs, and
// the buffer of bytes received but not parsed yet.

#include <openssl/ssl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"
#include "wsframe/ws_codec.h"

namespace corvane::bench {

class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  virtual ~Wire() { ::close(fd_); }
  // >0: bytes read; 0: the peer closed; <0: an error.
  virtual ssize_t read_some(std::uint8_t* buf, std::size_t cap) = 0;
  // Writes all of `iov` (which it may change) or fails.
  virtual bool write_all(iovec* iov, int count) = 0;
  void shutdown();

 protected:
  int fd_;
};

// Both take the accepted socket `fd` (closed with the Wire); the TLS one runs the server
// handshake and gives null when it fails.
std::unique_ptr<Wire> plain_wire(int fd);
std::unique_ptr<Wire> tls_wire(int fd, SSL_CTX* ctx);

// A server frame header (never masked) for a payload of `n` bytes; returns its size (2, 4, 10).
std::size_t server_header(rerudad::wsframe::Opcode op, std::uint64_t n, std::uint8_t* out);
// One whole unfragmented server message.
std::string ws_message(rerudad::wsframe::Opcode op, std::string_view payload);

// A client frame header: masked, as every client frame must be.
struct ClientFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  std::uint64_t length = 0;
  std::uint32_t mask = 0;
  std::size_t header_size = 0;
};

// nullopt while incomplete; an error for reserved bits, an unmasked frame or a bad length.
corvane::Result<std::optional<ClientFrame>> parse_client_header(const std::uint8_t* p,
                                                                std::size_t n);

// Received bytes not yet parsed.
struct Inbound {
  static constexpr std::size_t kReadBuffer = 1 << 20;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kReadBuffer);
  std::size_t begin = 0, end = 0;
  std::size_t size() const { return end - begin; }
  std::uint8_t* data() { return buf.data() + begin; }
  // Reads more; moves a partial frame to the front first when the tail is short.
  ssize_t fill(Wire& wire);
};

// One whole client message during the upgrade's sign-in (text, small).
corvane::Result<std::string> read_text(Wire& wire, Inbound& in);

}  // namespace corvane::bench

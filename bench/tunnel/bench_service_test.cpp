// The bench service against the real rerudad program: a short run must be byte-exact over plain
// ws and TLS, a destination that alters or withholds echoed bytes must be reported, and a session
// that follows one cut off mid-frame must be parsed from its own first byte.

#include "bench_service.h"
#include "bench_wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "../../tests/e2e/rerudad/child_process.h"
#include "../../tests/e2e/rerudad/support.h"
#include "corvane/common/encoding.h"
#include "tunnelproto/constants.h"
#include "tunnelproto/mac.h"
#include "tunnelproto/sign_in.h"
#include "wsframe/ws_codec.h"
#include "yamux/frame.h"

namespace {

using namespace corvane::e2e;
namespace tp = rerudad::tunnelproto;
namespace ws = rerudad::wsframe;
namespace ym = rerudad::yamux;

// rerudad run against the service on `port`, holding `route` to the echo on `echo_port`.
std::unique_ptr<Child> start_rerudad(const std::filesystem::path& run_dir, bool tls, int port,
                                     const std::string& route, int echo_port,
                                     const std::filesystem::path& ca) {
  const auto state = run_dir / "state";
  std::filesystem::create_directories(state);
  std::ofstream(state / "policy.json") << nlohmann::json({{"remotes", {route}}}).dump();
  return std::make_unique<Child>(
      std::vector<std::string>{RERUDAD_BINARY, "run"},
      std::vector<std::string>{
          "PATH=/usr/bin:/bin",
          fmt::format("CORVANE_ENDPOINT={}://127.0.0.1:{}", tls ? "https" : "http", port),
          "RERUDAD_SLOT=5", std::string("RERUDAD_TUNNEL_KEY=") + kKey,
          fmt::format("RERUDAD_CONTROL_ADDRESS=127.0.0.1:{}", free_port()),
          "RERUDAD_STATE_DIR=" + state.string(),
          fmt::format("ALLOWED_DESTINATIONS=127.0.0.1:{}", echo_port),
          "SSL_CERT_FILE=" + (ca / "ca.pem").string()},
      run_dir / "rerudad.err");
}

// A hand-driven connector over plain ws: it upgrades, signs in with kKey, and then sends what a
// test gives it as binary messages.
class RawConnector {
 public:
  explicit RawConnector(int port) : fd_(connect_loopback(port)) {}
  ~RawConnector() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool sign_in() {
    if (fd_ < 0) return false;
    const std::string upgrade = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: {}\r\n\r\n",
        tp::kProtocolName);
    if (!send_all(upgrade)) return false;
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return false;
    }
    if (!in_.starts_with("HTTP/1.1 101")) return false;
    in_.erase(0, in_.find("\r\n\r\n") + 4);
    const auto hello_text = read_text();
    const auto hello = tp::DecodeSignIn(hello_text);
    if (!hello || !std::holds_alternative<tp::Hello>(*hello)) return false;
    const auto server_nonce =
        corvane::encoding::hex_decode(std::get<tp::Hello>(*hello).server_nonce);
    const std::string client_nonce(tp::kNonceSize, 'n');
    const auto auth = tp::NewAuth(kKey, server_nonce.value_or(""), hello_text, 5, 0,
                                  tp::KeyID(kKey), client_nonce, 1, "test");
    if (!auth || !send_message(ws::Opcode::kText, *tp::EncodeJSON(*auth))) return false;
    const auto welcome = tp::DecodeSignIn(read_text());
    return welcome && std::holds_alternative<tp::Welcome>(*welcome);
  }

  bool send_message(ws::Opcode op, std::string payload) {
    std::uint8_t head[ws::kMaxClientHeader];
    const std::uint32_t mask = 0x1234abcd;
    const std::size_t n = ws::BuildClientHeader(op, true, payload.size(), mask, head);
    ws::Mask({reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()}, mask);
    return send_all(std::string(reinterpret_cast<char*>(head), n) + payload);
  }

 private:
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto w = ::write(fd_, bytes.data(), bytes.size());
      if (w <= 0) return false;
      bytes.remove_prefix(std::size_t(w));
    }
    return true;
  }
  bool fill() {
    char buf[4096];
    const auto n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, std::size_t(n));
    return true;
  }
  // One whole unfragmented server message; empty when the connection fails first.
  std::string read_text() {
    for (;;) {
      const auto h =
          ws::ParseFrameHeader({reinterpret_cast<const std::uint8_t*>(in_.data()), in_.size()});
      if (!h) return {};
      if (*h && in_.size() >= (**h).header_size + (**h).payload_length) {
        std::string text = in_.substr((**h).header_size, (**h).payload_length);
        in_.erase(0, (**h).header_size + (**h).payload_length);
        return text;
      }
      if (!fill()) return {};
    }
  }

  int fd_;
  std::string in_;
};

// Echoes each connection; with `flip_at` set, byte `flip_at` of the echo is altered, and with
// `echo_limit` set, bytes past it are swallowed and the half-close still follows.
class FaultyEcho {
 public:
  FaultyEcho(long flip_at, long echo_limit) {
    const auto listener = must_listen();
    fd_ = listener.fd, port_ = listener.port;
    thread_ = std::thread([this, flip_at, echo_limit] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c, flip_at, echo_limit] {
          std::vector<char> buf(65536);
          long at = 0;
          for (;;) {
            const auto n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            if (flip_at >= at && flip_at < at + n) buf[flip_at - at] ^= 0x5a;
            const long keep = echo_limit < 0 ? n : std::clamp<long>(echo_limit - at, 0, n);
            at += n;
            for (ssize_t off = 0; off < keep;) {
              const auto w = ::write(c, buf.data() + off, keep - off);
              if (w <= 0) break;
              off += w;
            }
          }
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    });
  }
  ~FaultyEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

struct Case {
  const char* name;
  bool tls;
  int streams;
  std::uint64_t bytes;
  long flip_at;     // -1: none
  long echo_limit;  // -1: none
  bool intact;
  const char* error;  // part of the error when not intact
};

// A connection whose peer has gone must fail the write, not end the whole test program with
// SIGPIPE (the service writes while rerudad cuts connections in the fault runs).
TEST(BenchServiceTest, AWriteToAPeerThatIsGoneFails) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto wire = corvane::bench::plain_wire(fds[0]);
  ::close(fds[1]);
  std::vector<char> bytes(1 << 16, 'x');
  iovec iov{bytes.data(), bytes.size()};
  EXPECT_FALSE(wire->write_all(&iov, 1));
}

TEST(BenchServiceTest, MovesBytesThroughRerudadAndCatchesFaults) {
  const Case cases[] = {
      {"plain, 8 x 3 MiB", false, 8, 3 << 20, -1, -1, true, ""},
      {"tls, 4 x 3 MiB", true, 4, 3 << 20, -1, -1, true, ""},
      {"plain, FIN only", false, 3, 0, -1, -1, true, ""},
      {"plain, one byte altered", false, 2, 1 << 20, 700001, -1, false, "other bytes"},
      {"plain, tail withheld", false, 1, 1 << 20, -1, (1 << 20) - 1000, false, "FIN after"},
  };
  TempDir dir;
  const auto ca = make_ca(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run_dir;
    FaultyEcho echo(c.flip_at, c.echo_limit);
    corvane::bench::ServiceOptions options{kKey, "", ""};
    if (c.tls)
      options.cert = (ca / "server.pem").string(), options.cert_key = (ca / "server.key").string();
    corvane::bench::BenchService service(options);
    ASSERT_TRUE(service.start().has_value());
    const std::string route = fmt::format("R:127.77.5.2:8000:127.0.0.1:{}", echo.port());
    const auto rerudad =
        start_rerudad(run_dir.path(), c.tls, service.port(), route, echo.port(), ca);
    ASSERT_TRUE(service.wait_declared(route, std::chrono::seconds(20)));
    const auto r = service.run(route, c.streams, c.bytes, std::chrono::seconds(10));
    EXPECT_EQ(r.intact, c.intact) << r.error;
    if (c.intact) {
      EXPECT_EQ(r.sent, std::uint64_t(c.streams) * c.bytes);
      EXPECT_EQ(r.received, r.sent);
      EXPECT_EQ(r.open_us.size(), std::size_t(c.streams));
    } else {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
    // The session carries on: a later run on it is intact again when nothing is faulty.
    if (c.intact) {
      EXPECT_TRUE(service.run(route, 1, 1000).intact);
    }
    EXPECT_FALSE(service.thread_cpu().empty());
    rerudad->signal(SIGTERM);
    rerudad->wait(std::chrono::seconds(5));
    service.stop();
  }
}

// A session cut off in the middle of a yamux header, having opened a stream: the next
// connector's session must start with no stream and no half-read header of the last one.
TEST(BenchServiceTest, ASessionAfterOneCutOffMidFrameStartsClean) {
  TempDir dir;
  const auto ca = make_ca(dir.path());
  EchoServer echo;
  corvane::bench::BenchService service({kKey, "", ""});
  ASSERT_TRUE(service.start().has_value());
  const std::string route = fmt::format("R:127.77.5.2:8000:127.0.0.1:{}", echo.port());
  {
    RawConnector cut(service.port());
    ASSERT_TRUE(cut.sign_in());
    const auto syn =
        ym::EncodeHeader(ym::MakeHeader(ym::FrameType::kWindowUpdate, ym::flag::kSyn, 1, 0));
    const auto data = ym::EncodeHeader(ym::MakeHeader(ym::FrameType::kData, 0, 1, 100));
    std::string bytes(reinterpret_cast<const char*>(syn.data()), syn.size());
    bytes.append(reinterpret_cast<const char*>(data.data()), 5);
    ASSERT_TRUE(cut.send_message(ws::Opcode::kBinary, bytes));
  }
  // The cut session is over once a run finds no connector.
  ASSERT_TRUE(eventually([&] { return service.run(route, 0, 0).error == "no connector session"; }));
  const auto rerudad = start_rerudad(dir.path(), false, service.port(), route, echo.port(), ca);
  ASSERT_TRUE(service.wait_declared(route, std::chrono::seconds(20)));
  const auto r = service.run(route, 2, 1 << 20, std::chrono::seconds(10));
  EXPECT_TRUE(r.intact) << r.error;
  EXPECT_EQ(r.received, std::uint64_t(2) << 20);
  rerudad->signal(SIGTERM);
  rerudad->wait(std::chrono::seconds(5));
  service.stop();
}

}  // namespace

// The bench service against the real rerudad program: a short run must be byte-exact over plain
// ws and TLS, and a destination that alters or withholds echoed bytes must be reported.

#include "bench_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "../../tests/e2e/rerudad/child_process.h"
#include "../../tests/e2e/rerudad/support.h"

namespace {

using namespace corvane::e2e;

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
    const auto state = run_dir.path() / "state";
    std::filesystem::create_directories(state);
    std::ofstream(state / "policy.json") << nlohmann::json({{"remotes", {route}}}).dump();
    Child rerudad({RERUDAD_BINARY, "run"},
                  {"PATH=/usr/bin:/bin",
                   fmt::format("CORVANE_ENDPOINT={}://127.0.0.1:{}", c.tls ? "https" : "http",
                               service.port()),
                   "RERUDAD_SLOT=5", std::string("RERUDAD_TUNNEL_KEY=") + kKey,
                   fmt::format("RERUDAD_CONTROL_ADDRESS=127.0.0.1:{}", free_port()),
                   "RERUDAD_STATE_DIR=" + state.string(),
                   fmt::format("ALLOWED_DESTINATIONS=127.0.0.1:{}", echo.port()),
                   "SSL_CERT_FILE=" + (ca / "ca.pem").string()},
                  run_dir.path() / "rerudad.err");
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
    if (c.intact) EXPECT_TRUE(service.run(route, 1, 1000).intact);
    EXPECT_FALSE(service.thread_cpu().empty());
    rerudad.signal(SIGTERM);
    rerudad.wait(std::chrono::seconds(5));
    service.stop();
  }
}

}  // namespace

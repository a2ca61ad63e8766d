#pragma once
// Helpers of the connector's end-to-end tests: temp dirs with a test CA, the fake service's
// report, waiting for a condition with a deadline, a loopback echo server and a byte pump.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane/testing/eventually.h"
#include "corvane/testing/loopback_listener.h"
#include "corvane/testing/temp_dir.h"

namespace corvane::e2e {

inline constexpr const char* kKey = "k3y-abcdefghijklmnopqrstuvwxyz-0123456789";

using corvane::testing::TempDir;

// Processes start slowly on a loaded machine: the waits here allow 10 s.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return corvane::testing::eventually(done, limit);
}

// A CA and a server certificate for 127.0.0.1 and localhost, made with the openssl tool.
inline std::filesystem::path make_ca(const std::filesystem::path& dir) {
  const auto ca = dir / "ca";
  const std::string cmd = std::string("bash ") + CORVANE_MAKE_TEST_CA + " " + ca.string();
  if (std::system(cmd.c_str()) != 0) return {};
  return ca;
}

inline std::vector<nlohmann::json> read_report(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

inline std::vector<nlohmann::json> events(const std::filesystem::path& file,
                                          const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (auto& e : read_report(file)) {
    if (e.value("event", "") == kind) out.push_back(e);
  }
  return out;
}

// The port the service listens on for `route` in its latest session.
inline std::optional<int> listen_port(const std::filesystem::path& report,
                                      const std::string& route) {
  std::optional<int> port;
  for (auto& e : events(report, "listen")) {
    if (e.value("route", "") == route) port = e.value("port", 0);
  }
  return port;
}

inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener for a fake destination; throws (failing the test with the reason) when none can
// be had, since the servers built on it take it in their constructors.
inline corvane::testing::LoopbackListener must_listen(const char* ip = "127.0.0.1") {
  auto listener = corvane::testing::listen_loopback(ip);
  if (!listener) throw std::runtime_error("test listener: " + listener.error().message);
  return *listener;
}

// Echoes every connection until the peer half-closes, then half-closes back.
class EchoServer {
 public:
  explicit EchoServer(const char* ip = "127.0.0.1") {
    const auto listener = must_listen(ip);
    fd_ = listener.fd, port_ = listener.port;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++accepted_;
        std::thread([c] {
          std::vector<char> buf(65536);
          for (;;) {
            const auto n = ::read(c, buf.data(), buf.size());
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
              const auto w = ::write(c, buf.data() + off, n - off);
              if (w <= 0) {
                ::close(c);
                return;
              }
              off += w;
            }
          }
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A pseudo-random pattern; byte i of a pumped stream is pattern[i % size]. The size is odd, so
// the pattern's seams fall at different places in every read and write.
inline const std::vector<char>& pump_pattern() {
  static const std::vector<char> pattern = [] {
    std::vector<char> p((1u << 20) + 7);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : p) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = char(x >> 56);
    }
    return p;
  }();
  return pattern;
}

struct PumpResult {
  std::size_t sent = 0, received = 0;
  // Offset of the first received byte that differs from what was sent, if any.
  std::optional<std::size_t> mismatch;
  bool intact() const { return !mismatch && received == sent; }
};

// Writes `total` patterned bytes into `fd` (then half-closes) while reading everything back and
// comparing it with the pattern. Cheap on both sides, so a benchmark measures the tunnel.
inline PumpResult pump(int fd, std::size_t total) {
  const auto& pattern = pump_pattern();
  const std::size_t size = pattern.size();
  PumpResult r;
  std::thread writer([&] {
    while (r.sent < total) {
      const std::size_t at = r.sent % size;
      const std::size_t n = std::min({std::size_t{65536}, size - at, total - r.sent});
      const auto w = ::write(fd, pattern.data() + at, n);
      if (w <= 0) return;
      r.sent += std::size_t(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> buf(65536);
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    for (std::size_t done = 0; done < std::size_t(n) && !r.mismatch;) {
      const std::size_t at = (r.received + done) % size;
      const std::size_t m = std::min(std::size_t(n) - done, size - at);
      if (std::memcmp(buf.data() + done, pattern.data() + at, m) != 0) {
        std::size_t i = 0;
        while (buf[done + i] == pattern[at + i]) ++i;
        r.mismatch = r.received + done + i;
      }
      done += m;
    }
    r.received += std::size_t(n);
  }
  writer.join();
  return r;
}

}  // namespace corvane::e2e

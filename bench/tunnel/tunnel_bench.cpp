// tunnel_bench: figures of the tunnel on loopback, plain ws and TLS. The fake Corvane service
// opens streams through a tunnel Manager to an echo server, all in this process:
//   - throughput of one stream and of 64 parallel streams (bytes echoed both ways),
//   - stream open to first byte (p50, p99),
//   - resident memory of the process before the Manager, signed in and idle, and under load.
// Run through the custom target `tunnel_bench`; prints one line per figure.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "../../tests/e2e/rerudad/support.h"
#include "fake_service.h"
#include "guard/guard.h"
#include "tunnel/manager.h"

namespace {

using namespace corvane::e2e;
using Clock = std::chrono::steady_clock;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double mib_per_s(std::size_t bytes, Clock::duration d) {
  return double(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

void run(bool tls, const std::filesystem::path& ca) {
  const char* mode = tls ? "tls" : "ws";
  EchoServer echo;
  const auto report = std::filesystem::temp_directory_path() /
                      fmt::format("tunnel-bench-{}-{}.jsonl", mode, ::getpid());
  std::filesystem::remove(report);
  corvane::fake_service::Script s;
  s.key = kKey;
  s.report = report.string();
  if (tls) {
    s.cert = (ca / "server.pem").string();
    s.cert_key = (ca / "server.key").string();
  }
  corvane::fake_service::Service service(s);
  std::string error;
  if (!service.start(&error)) {
    fmt::print("{}: fake service: {}\n", mode, error);
    return;
  }
  const long rss_before = rss_kib();
  rerudad::tunnel::Config c;
  c.Endpoint =
      fmt::format("{}://127.0.0.1:{}/rerudad-tunnel", tls ? "https" : "http", service.port());
  c.Slot = 5;
  c.Key = kKey;
  c.Version = "0.8.0";
  c.Ceiling = rerudad::policy::NewCeiling(5, true, {fmt::format("127.0.0.1:{}", echo.port())});
  c.Ceiling.control_host = "127.0.0.1";
  c.Ceiling.control_port = 9;
  auto dialer = std::make_shared<rerudad::guard::Dialer>();
  dialer->loopback_allowed = [](std::string_view, std::uint16_t) { return true; };
  c.Dialer = dialer;
  if (tls) c.CAFile = (ca / "ca.pem").string();
  c.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto manager = rerudad::tunnel::NewManager(c);
  const std::string route = fmt::format("R:127.77.5.2:8000:127.0.0.1:{}", echo.port());
  manager->Apply({"R:127.77.5.1:9:127.0.0.1:9", route});
  std::optional<int> port;
  if (!eventually([&] { return (port = listen_port(report, route)).has_value(); })) {
    fmt::print("{}: no session\n", mode);
    return;
  }
  const long rss_idle = rss_kib();

  {
    const std::size_t total = 256u << 20;
    const int fd = connect_loopback(*port);
    const auto t0 = Clock::now();
    const auto r = pump(fd, total);
    const auto d = Clock::now() - t0;
    ::close(fd);
    fmt::print("{}: one stream: {:.0f} MiB/s each way ({} MiB echoed, intact: {})\n", mode,
               mib_per_s(r.received, d), r.received >> 20, r.received_hash == r.sent_hash);
  }
  long rss_load = 0;
  {
    const std::size_t each = 16u << 20;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> received{0};
    std::atomic<int> intact{0};
    std::atomic<long> peak{0};
    const auto t0 = Clock::now();
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([&] {
        const int fd = connect_loopback(*port);
        const auto r = pump(fd, each);
        ::close(fd);
        received += r.received;
        if (r.received == each && r.received_hash == r.sent_hash) ++intact;
        peak = std::max(peak.load(), rss_kib());
      });
    }
    for (auto& t : threads) t.join();
    const auto d = Clock::now() - t0;
    rss_load = peak;
    fmt::print("{}: 64 streams: {:.0f} MiB/s each way in total ({} of 64 intact)\n", mode,
               mib_per_s(received, d), intact.load());
  }
  {
    std::vector<double> us;
    for (int i = 0; i < 300; ++i) {
      const auto t0 = Clock::now();
      const int fd = connect_loopback(*port);
      char b = 'x';
      if (::write(fd, &b, 1) != 1 || ::read(fd, &b, 1) != 1) break;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      ::close(fd);
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
      fmt::print("{}: stream open to first byte: p50 {:.0f} us, p99 {:.0f} us ({} streams)\n", mode,
                 us[us.size() / 2], us[us.size() * 99 / 100], us.size());
    }
  }
  fmt::print(
      "{}: RSS: {} KiB before the Manager, {} KiB signed in and idle, {} KiB peak under "
      "64 streams\n",
      mode, rss_before, rss_idle, rss_load);
  manager->Close();
  service.stop();
  std::filesystem::remove(report);
}

}  // namespace

int main() {
  TempDir dir;
  const auto ca = make_ca(dir.path);
  run(false, ca);
  run(true, ca);
  return 0;
}

// tunnel_bench: figures of the tunnel on loopback, plain ws and TLS. The fake Corvane service
// (in this process) opens streams through a connector process to an echo server:
//   - throughput of one stream and of 64 parallel streams (bytes echoed both ways),
//   - stream open to first byte (p50, p99),
//   - the connector's resident memory, signed in and idle, and its peak under load.
// The connectors are `rerudad run` and, where Go is installed, a Go connector on hashicorp/yamux
// and gorilla/websocket speaking the same protocol. Raw loopback TCP to the echo server is
// measured first, as the ceiling. Run through the custom target `tunnel_bench`.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "../../tests/e2e/rerudad/child_process.h"
#include "../../tests/e2e/rerudad/support.h"
#include "fake_service.h"

namespace {

using namespace corvane::e2e;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

double mib_per_s(std::size_t bytes, Clock::duration d) {
  return double(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// Throughput of one stream and of 64 parallel ones to `port`, one line each.
void throughput(const std::string& label, int port) {
  {
    const std::size_t total = 256u << 20;
    const int fd = connect_loopback(port);
    const auto t0 = Clock::now();
    const auto r = pump(fd, total);
    const auto d = Clock::now() - t0;
    ::close(fd);
    fmt::print("{}: one stream: {:.0f} MiB/s each way ({} MiB echoed, intact: {})\n", label,
               mib_per_s(r.received, d), r.received >> 20, r.intact());
  }
  {
    const std::size_t each = 16u << 20;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> received{0};
    std::atomic<int> intact{0};
    const auto t0 = Clock::now();
    for (int i = 0; i < 64; ++i) {
      threads.emplace_back([&] {
        const int fd = connect_loopback(port);
        const auto r = pump(fd, each);
        ::close(fd);
        received += r.received;
        if (r.received == each && r.intact()) ++intact;
      });
    }
    for (auto& t : threads) t.join();
    fmt::print("{}: 64 streams: {:.0f} MiB/s each way in total ({} of 64 intact)\n", label,
               mib_per_s(received, Clock::now() - t0), intact.load());
  }
}

void open_latency(const std::string& label, int port) {
  std::vector<double> us;
  for (int i = 0; i < 300; ++i) {
    const auto t0 = Clock::now();
    const int fd = connect_loopback(port);
    char b = 'x';
    if (fd < 0 || ::write(fd, &b, 1) != 1 || ::read(fd, &b, 1) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ::close(fd);
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  fmt::print("{}: stream open to first byte: p50 {:.0f} us, p99 {:.0f} us ({} streams)\n", label,
             us[us.size() / 2], us[us.size() * 99 / 100], us.size());
}

struct Setup {
  std::string endpoint;  // http(s)://127.0.0.1:<service port>
  std::string route;
  int echo_port = 0;
  std::filesystem::path ca_file, dir;
};

// Starts one connector; the environment of each mirrors the other's.
using Launch = std::function<std::unique_ptr<Child>(const Setup&)>;

std::unique_ptr<Child> launch_rerudad(const Setup& s) {
  const auto state = s.dir / "state";
  std::filesystem::create_directories(state);
  std::ofstream(state / "policy.json") << nlohmann::json({{"remotes", {s.route}}}).dump();
  return std::make_unique<Child>(
      std::vector<std::string>{RERUDAD_BINARY, "run"},
      std::vector<std::string>{"PATH=/usr/bin:/bin", "CORVANE_ENDPOINT=" + s.endpoint,
                               "RERUDAD_SLOT=5", std::string("RERUDAD_TUNNEL_KEY=") + kKey,
                               fmt::format("RERUDAD_CONTROL_ADDRESS=127.0.0.1:{}", free_port()),
                               "RERUDAD_STATE_DIR=" + state.string(),
                               fmt::format("ALLOWED_DESTINATIONS=127.0.0.1:{}", s.echo_port),
                               "SSL_CERT_FILE=" + s.ca_file.string()},
      s.dir / "connector.err");
}

#ifdef GO_CONNECTOR_BINARY
std::unique_ptr<Child> launch_go(const Setup& s) {
  return std::make_unique<Child>(
      std::vector<std::string>{GO_CONNECTOR_BINARY},
      std::vector<std::string>{"PATH=/usr/bin:/bin", "CORVANE_ENDPOINT=" + s.endpoint,
                               "RERUDAD_SLOT=5", std::string("RERUDAD_TUNNEL_KEY=") + kKey,
                               "GO_CONNECTOR_ROUTES=" + s.route,
                               "SSL_CERT_FILE=" + s.ca_file.string()},
      s.dir / "connector.err");
}
#endif

void run(const std::string& connector, const Launch& launch, bool tls,
         const std::filesystem::path& ca) {
  const std::string label = fmt::format("{} {}", connector, tls ? "tls" : "ws");
  TempDir dir;
  EchoServer echo;
  const auto report = dir.path() / "report.jsonl";
  corvane::fake_service::Script script;
  script.key = kKey;
  script.report = report.string();
  if (tls) {
    script.cert = (ca / "server.pem").string();
    script.cert_key = (ca / "server.key").string();
  }
  corvane::fake_service::Service service(script);
  std::string error;
  if (!service.start(&error)) {
    fmt::print("{}: fake service: {}\n", label, error);
    return;
  }
  Setup setup{fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", service.port()),
              fmt::format("R:127.77.5.2:8000:127.0.0.1:{}", echo.port()), echo.port(),
              ca / "ca.pem", dir.path()};
  auto child = launch(setup);
  std::optional<int> port;
  if (!eventually([&] { return (port = listen_port(report, setup.route)).has_value(); })) {
    fmt::print("{}: no session; the connector said:\n", label);
    std::ifstream err(dir.path() / "connector.err");
    std::string line;
    while (std::getline(err, line)) fmt::print("  {}\n", line);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle = status_kib(child->pid(), "VmRSS");
  throughput(label, *port);
  open_latency(label, *port);
  fmt::print("{}: connector RSS: {} KiB signed in and idle, {} KiB peak\n", label, idle,
             status_kib(child->pid(), "VmHWM"));
  child->signal(SIGTERM);
  child->wait(std::chrono::seconds(5));
  service.stop();
}

}  // namespace

int main() {
  TempDir dir;
  const auto ca = make_ca(dir.path());
  {
    EchoServer echo;
    throughput("raw tcp", echo.port());
  }
  std::vector<std::pair<std::string, Launch>> connectors = {{"rerudad", launch_rerudad}};
#ifdef GO_CONNECTOR_BINARY
  connectors.emplace_back("go", launch_go);
#else
  fmt::print("go: not built (no Go toolchain), so no comparison\n");
#endif
  for (const auto& [name, launch] : connectors) {
    run(name, launch, false, ca);
    run(name, launch, true, ca);
  }
  return 0;
}

// tunnel_bench: rerudad against the Go connector of bench/go_connector, side by side in one run,
// on loopback, over plain ws and TLS. The in-process bench service (bench_service.h) signs each
// connector in, opens streams through it to an echo server, writes every stream's bytes from a
// pattern and compares each chunk echoed back. For each case it prints, as medians over rounds
// whose connector order alternates:
//   - throughput of one stream and of 64 parallel streams (MB/s each way, 1 MB = 10^6 bytes)
//     and the ratio rerudad / Go;
//   - stream open, OPEN to OPENED as the service sees it (p50, p99);
//   - CPU seconds per GB moved each way of the connector (from /proc/<pid>/stat) and of the
//     service (its threads' CPU clocks), and the busiest service thread's share of one core, to
//     show that the service had CPU to spare;
//   - the connector's resident memory, signed in and idle, and its peak.
// Raw loopback TCP to the echo server is measured first, as the physical reference, and so is one
// connection carrying bytes both ways at once, the most the tunnel's one connection can carry;
// the machine's load average is printed with every round: on a shared machine the figures are
// noisy.
//
// Bounded: TUNNEL_BENCH_ROUNDS rounds (3), TUNNEL_BENCH_ONE_MIB for the single stream (256),
// TUNNEL_BENCH_EACH_MIB for each of the 64 streams (16); a stalled stream fails after 30 s.

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

#include "../../tests/e2e/rerudad/child_process.h"
#include "../../tests/e2e/rerudad/support.h"
#include "bench_service.h"

namespace {

using namespace corvane::e2e;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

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

// User plus system CPU seconds of a process so far (fields 14 and 15 of /proc/<pid>/stat).
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return fmt::format("load average {:.2f} {:.2f} {:.2f} on {} cores", a, b, c,
                     std::thread::hardware_concurrency());
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int connect_bounded(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return fd;
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

struct Moved {
  std::size_t bytes = 0;  // echoed back, each way
  double seconds = 0;
  bool intact = false;
  double mb_per_s() const { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }
};

// `streams` parallel streams to `port`, `each` bytes pumped through every one.
Moved move(int port, int streams, std::size_t each) {
  std::vector<std::thread> threads;
  std::atomic<std::size_t> received{0};
  std::atomic<int> intact{0};
  const auto t0 = Clock::now();
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      const int fd = connect_bounded(port);
      if (fd < 0) return;
      const auto r = pump(fd, each);
      ::close(fd);
      received += r.received;
      if (r.received == each && r.intact()) {
        ++intact;
      } else if (std::getenv("TUNNEL_BENCH_DEBUG")) {
        fmt::print(stderr, "sent {} received {} mismatch {}\n", r.sent, r.received,
                   r.mismatch ? long(*r.mismatch) : -1L);
      }
    });
  }
  for (auto& t : threads) t.join();
  return {received.load(), std::chrono::duration<double>(Clock::now() - t0).count(),
          intact.load() == streams};
}

// One loopback TCP connection carrying `each` bytes both ways at once, 1 MiB writes, one thread
// per direction at each end: what the tunnel's one connection to the service can carry at most.
// (The raw echo reference above is bounded by the echo server's 64 KiB read-then-write loop.)
double duplex_one_connection(std::size_t each) {
  const auto listener = must_listen("127.0.0.1");
  const int a = connect_bounded(listener.port);
  const int b = a < 0 ? -1 : ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener.fd);
  if (a < 0 || b < 0) {
    if (a >= 0) ::close(a);
    return 0;
  }
  std::atomic<std::size_t> received{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (const int fd : {a, b}) {
    threads.emplace_back([fd, each] {
      const std::vector<char> chunk(1 << 20, 'x');
      for (std::size_t sent = 0; sent < each;) {
        const auto w = ::write(fd, chunk.data(), std::min(chunk.size(), each - sent));
        if (w <= 0) return;
        sent += std::size_t(w);
      }
      ::shutdown(fd, SHUT_WR);
    });
    threads.emplace_back([fd, &received] {
      std::vector<char> buf(1 << 20);
      for (;;) {
        const auto n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        received += std::size_t(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(a);
  ::close(b);
  return seconds > 0 ? double(received.load()) / 2 / 1e6 / seconds : 0;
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

// The service of one run, in this process: it generates and checks the stream bytes itself, so
// its CPU is measured per thread.
std::unique_ptr<corvane::bench::BenchService> start_service(bool tls,
                                                            const std::filesystem::path& ca,
                                                            std::string* error) {
  corvane::bench::ServiceOptions options{kKey, "", ""};
  if (tls)
    options.cert = (ca / "server.pem").string(), options.cert_key = (ca / "server.key").string();
  auto service = std::make_unique<corvane::bench::BenchService>(options);
  if (auto started = service->start(); !started) {
    *error = started.error().message;
    return nullptr;
  }
  return service;
}

// What one connector did in one round of one transport.
struct Round {
  Moved one, many;
  double conn_s_per_gb_one = 0, conn_s_per_gb_many = 0;
  double svc_s_per_gb_one = 0, svc_s_per_gb_many = 0;
  double svc_busiest_one = 0, svc_busiest_many = 0;  // the busiest service thread, cores
  double conn_cores_many = 0;
  std::vector<double> open_us;
  long idle_kib = -1, peak_kib = -1;
};

struct Sizes {
  std::size_t one, each;
  int streams = 64;
  int opens = 300;
};

std::optional<Round> run_round(const std::string& connector, const Launch& launch, bool tls,
                               const std::filesystem::path& ca, const Sizes& sizes) {
  const std::string label = fmt::format("{} {}", connector, tls ? "tls" : "ws");
  TempDir dir;
  EchoServer echo;
  std::string error;
  auto service = start_service(tls, ca, &error);
  if (!service) {
    fmt::print("{}: service: {}\n", label, error);
    return std::nullopt;
  }
  Setup setup{fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", service->port()),
              fmt::format("R:127.77.5.2:8000:127.0.0.1:{}", echo.port()), echo.port(),
              ca / "ca.pem", dir.path()};
  auto child = launch(setup);
  if (!service->wait_declared(setup.route, std::chrono::seconds(30))) {
    fmt::print("{}: no session; the connector said:\n", label);
    std::ifstream err(dir.path() / "connector.err");
    std::string line;
    while (std::getline(err, line)) fmt::print("  {}\n", line);
    return std::nullopt;
  }
  // Let the session settle (the first stream warms nothing that later ones would not).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Round r;
  r.idle_kib = status_kib(child->pid(), "VmRSS");
  const auto measured = [&](int streams, std::size_t each, double& conn, double& svc,
                            double& busiest, double* conn_cores) {
    const double c0 = cpu_seconds(child->pid());
    const auto s0 = service->thread_cpu();
    const auto run = service->run(setup.route, streams, each);
    const auto s1 = service->thread_cpu();
    const Moved m{run.received, run.seconds, run.intact && run.sent == run.received};
    if (!m.intact) {
      fmt::print("{}: {} streams: {}; the connector said:\n", label, streams, run.error);
      std::ifstream err(dir.path() / "connector.err");
      std::string line;
      for (int i = 0; i < 20 && std::getline(err, line); ++i) fmt::print("  {}\n", line);
    }
    const double gb = double(m.bytes) / 1e9;
    const double used = cpu_seconds(child->pid()) - c0;
    conn = gb > 0 ? used / gb : 0;
    if (conn_cores != nullptr && m.seconds > 0) *conn_cores = used / m.seconds;
    double total = 0, top = 0;
    for (std::size_t i = 0; i < s0.size() && i < s1.size(); ++i) {
      total += s1[i] - s0[i];
      top = std::max(top, s1[i] - s0[i]);
    }
    svc = gb > 0 ? total / gb : 0;
    busiest = m.seconds > 0 ? top / m.seconds : 0;
    return m;
  };
  r.one =
      measured(1, sizes.one, r.conn_s_per_gb_one, r.svc_s_per_gb_one, r.svc_busiest_one, nullptr);
  r.many = measured(sizes.streams, sizes.each, r.conn_s_per_gb_many, r.svc_s_per_gb_many,
                    r.svc_busiest_many, &r.conn_cores_many);
  // Sequential opens, each echoing one byte; OPEN to OPENED as the service saw it.
  for (int i = 0; i < sizes.opens; ++i) {
    const auto run = service->run(setup.route, 1, 1);
    if (!run.intact || run.open_us.empty()) break;
    r.open_us.push_back(run.open_us.front());
  }
  std::sort(r.open_us.begin(), r.open_us.end());
  r.peak_kib = status_kib(child->pid(), "VmHWM");
  fmt::print(
      "  {:<11} 1 stream {:7.0f} MB/s{} (service {:.2f} CPU-s/GB, busiest thread {:.0f} %)  {} "
      "streams {:7.0f} MB/s{} (service {:.2f} CPU-s/GB, busiest thread {:.0f} %)  open p50 "
      "{:.0f} us p99 {:.0f} us  RSS idle {} KiB peak {} KiB\n",
      label, r.one.mb_per_s(), r.one.intact ? "" : " (NOT INTACT)", r.svc_s_per_gb_one,
      100 * r.svc_busiest_one, sizes.streams, r.many.mb_per_s(),
      r.many.intact ? "" : " (NOT INTACT)", r.svc_s_per_gb_many, 100 * r.svc_busiest_many,
      r.open_us.empty() ? 0.0 : r.open_us[r.open_us.size() / 2],
      r.open_us.empty() ? 0.0 : r.open_us[r.open_us.size() * 99 / 100], r.idle_kib, r.peak_kib);
  child->signal(SIGTERM);
  child->wait(std::chrono::seconds(5));
  service->stop();
  return r;
}

// Medians over rounds of the figures of one connector and transport.
struct Summary {
  double one = 0, many = 0, conn_one = 0, conn_many = 0, svc_one = 0, svc_many = 0, busiest_one = 0,
         busiest_many = 0, conn_cores = 0, p50 = 0, p99 = 0, idle_mib = 0, peak_mib = 0;
  bool intact = true;
  int rounds = 0;
};

Summary summarize(const std::vector<Round>& rounds) {
  Summary s;
  std::vector<double> one, many, c1, cm, s1, sm, b1, bm, conn_cores, p50, p99, idle, peak;
  for (const auto& r : rounds) {
    one.push_back(r.one.mb_per_s());
    many.push_back(r.many.mb_per_s());
    c1.push_back(r.conn_s_per_gb_one);
    cm.push_back(r.conn_s_per_gb_many);
    s1.push_back(r.svc_s_per_gb_one);
    sm.push_back(r.svc_s_per_gb_many);
    b1.push_back(r.svc_busiest_one);
    bm.push_back(r.svc_busiest_many);
    conn_cores.push_back(r.conn_cores_many);
    if (!r.open_us.empty()) {
      p50.push_back(r.open_us[r.open_us.size() / 2]);
      p99.push_back(r.open_us[r.open_us.size() * 99 / 100]);
    }
    idle.push_back(double(r.idle_kib) / 1024);
    peak.push_back(double(r.peak_kib) / 1024);
    s.intact = s.intact && r.one.intact && r.many.intact;
  }
  s.rounds = int(rounds.size());
  s.one = median(one), s.many = median(many), s.conn_one = median(c1), s.conn_many = median(cm);
  s.svc_one = median(s1), s.svc_many = median(sm), s.busiest_one = median(b1),
  s.busiest_many = median(bm);
  s.conn_cores = median(conn_cores);
  s.p50 = median(p50), s.p99 = median(p99), s.idle_mib = median(idle), s.peak_mib = median(peak);
  return s;
}

std::string opt(double v, const char* format) {
  return v < 0 ? std::string("n/a") : fmt::format(fmt::runtime(format), v);
}

void print_table(const std::map<std::string, std::map<std::string, Summary>>& by_transport,
                 int streams) {
  fmt::print(
      "\n| case | rerudad MB/s | Go MB/s | ratio | CPU-s/GB rerudad | CPU-s/GB Go | service "
      "CPU-s/GB (with rerudad / Go) | service's busiest thread, % of a core (with rerudad / Go) | "
      "cores used: rerudad, Go | intact |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string transport : {"ws", "TLS"}) {
    if (!by_transport.count(transport)) continue;
    const auto& by_connector = by_transport.at(transport);
    const auto r = by_connector.count("rerudad") ? by_connector.at("rerudad") : Summary{};
    const auto g = by_connector.count("go") ? by_connector.at("go") : Summary{};
    const auto go = [&](double v, const char* format) { return opt(g.rounds ? v : -1, format); };
    for (const bool many : {false, true}) {
      const double rv = many ? r.many : r.one, gv = many ? g.many : g.one;
      fmt::print(
          "| {}, {} stream{} | {:.0f} | {} | {} | {:.2f} | {} | {:.2f} / {} | {:.0f} / {} | {} "
          "| {} |\n",
          transport, many ? streams : 1, many ? "s" : "", rv, go(gv, "{:.0f}"),
          g.rounds && gv > 0 ? fmt::format("{:.2f}x", rv / gv) : "n/a",
          many ? r.conn_many : r.conn_one, go(many ? g.conn_many : g.conn_one, "{:.2f}"),
          many ? r.svc_many : r.svc_one, go(many ? g.svc_many : g.svc_one, "{:.2f}"),
          100 * (many ? r.busiest_many : r.busiest_one),
          go(100 * (many ? g.busiest_many : g.busiest_one), "{:.0f}"),
          many ? fmt::format("{:.2f}, {}", r.conn_cores, go(g.conn_cores, "{:.2f}")) : "-",
          r.intact && g.intact ? "yes" : "NO");
    }
  }
  fmt::print(
      "\n| case | open p50 rerudad | open p99 rerudad | open p50 Go | open p99 Go | RSS idle "
      "rerudad | RSS peak rerudad | RSS idle Go | RSS peak Go |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string transport : {"ws", "TLS"}) {
    if (!by_transport.count(transport)) continue;
    const auto& by_connector = by_transport.at(transport);
    const auto r = by_connector.count("rerudad") ? by_connector.at("rerudad") : Summary{};
    const auto g = by_connector.count("go") ? by_connector.at("go") : Summary{};
    fmt::print(
        "| {} | {:.0f} us | {:.0f} us | {:.0f} us | {:.0f} us | {:.1f} MiB | {:.1f} MiB | {:.1f} "
        "MiB | {:.1f} MiB |\n",
        transport, r.p50, r.p99, g.p50, g.p99, r.idle_mib, r.peak_mib, g.idle_mib, g.peak_mib);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Sizes sizes{std::size_t(env_int("TUNNEL_BENCH_ONE_MIB", 256)) << 20,
                    std::size_t(env_int("TUNNEL_BENCH_EACH_MIB", 16)) << 20};
  const int rounds = env_int("TUNNEL_BENCH_ROUNDS", 3);
  TempDir dir;
  const auto ca = make_ca(dir.path());
  fmt::print("tunnel_bench: {} rounds; 1 stream x {} MiB, {} streams x {} MiB; {}\n", rounds,
             sizes.one >> 20, sizes.streams, sizes.each >> 20, load_average());
  fmt::print("service: in-process bench service (one reader and one writer thread)\n");
  double ceiling = 0;
  {
    EchoServer echo;
    const auto one = move(echo.port(), 1, sizes.one);
    const auto many = move(echo.port(), sizes.streams, sizes.each);
    fmt::print("raw loopback tcp: 1 stream {:.0f} MB/s, {} streams {:.0f} MB/s each way{}; {}\n",
               one.mb_per_s(), sizes.streams, many.mb_per_s(),
               one.intact && many.intact ? "" : " (NOT INTACT)", load_average());
    fmt::print(
        "raw loopback tcp, one connection both ways at once (the tunnel's ceiling): {:.0f} MB/s "
        "each way; {}\n",
        ceiling = duplex_one_connection(sizes.one), load_average());
  }
  std::vector<std::pair<std::string, Launch>> connectors = {{"rerudad", launch_rerudad}};
#ifdef GO_CONNECTOR_BINARY
  connectors.emplace_back("go", launch_go);
#else
  fmt::print("go: not built (no Go toolchain), so no comparison\n");
#endif
  std::map<std::string, std::map<std::string, std::vector<Round>>> results;
  for (int round = 0; round < rounds; ++round) {
    fmt::print("round {} of {}; {}\n", round + 1, rounds, load_average());
    for (const bool tls : {false, true}) {
      // Alternate which connector goes first, so that drift in the machine's load is shared.
      auto order = connectors;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const auto& [name, launch] : order) {
        if (auto r = run_round(name, launch, tls, ca, sizes)) {
          results[tls ? "TLS" : "ws"][name].push_back(std::move(*r));
        }
      }
    }
  }
  std::map<std::string, std::map<std::string, Summary>> summaries;
  for (const auto& [transport, by_connector] : results) {
    for (const auto& [name, rs] : by_connector) summaries[transport][name] = summarize(rs);
  }
  fmt::print("\nmedians of {} rounds; {}\n", rounds, load_average());
  print_table(summaries, sizes.streams);
  fmt::print(
      "\nOne loopback connection both ways at once, the tunnel's ceiling: {:.0f} MB/s each way\n",
      ceiling);
  return 0;
}

// tls_stream_bench: the tunnel's TLS byte stream (wsframe::TlsByteStream) against asio's
// ssl::stream, as the client of one loopback TLS connection whose server is asio's ssl::stream
// on a thread of its own. Each client moves TLS_BENCH_MIB MiB (512) up (the client writes, in
// batches of TLS_BENCH_BATCH_KIB KiB (256) made of 64 KiB buffers) and down (the client reads
// into 64 KiB), and the figures are printed per direction:
//   - MB/s (1 MB = 10^6 bytes), over the transfer after the handshake;
//   - CPU seconds per GB of the client thread and of the server thread (getrusage);
//   - send and receive system calls per MiB on the client's socket, counted by wrappers of the
//     socket calls in this program (EAGAIN answers included; epoll_wait is not counted).
// Our stream is measured with several receive chunk sizes. Every byte is checked: the up
// direction by the server, the down direction by the client.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvane/testing/temp_dir.h"
#include "wsframe/tls_byte_stream.h"

// The socket calls asio and this program make, counted when they concern the client's socket;
// the calls answered EAGAIN are also counted apart.
namespace {
struct Calls {
  std::atomic<std::uint64_t> all{0}, again{0};
};
std::atomic<int> g_client_fd{-1};
Calls g_sends, g_recvs;
long Counted(int fd, Calls& calls, long result) {
  if (fd == g_client_fd.load(std::memory_order_relaxed)) {
    calls.all.fetch_add(1, std::memory_order_relaxed);
    if (result < 0 && errno == EAGAIN) calls.again.fetch_add(1, std::memory_order_relaxed);
  }
  return result;
}
}  // namespace

extern "C" {
ssize_t send(int fd, const void* buf, size_t n, int flags) {
  return Counted(fd, g_sends, syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0));
}
ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t len) {
  return Counted(fd, g_sends, syscall(SYS_sendto, fd, buf, n, flags, to, len));
}
ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  return Counted(fd, g_sends, syscall(SYS_sendmsg, fd, msg, flags));
}
ssize_t recv(int fd, void* buf, size_t n, int flags) {
  return Counted(fd, g_recvs, syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr));
}
ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len) {
  return Counted(fd, g_recvs, syscall(SYS_recvfrom, fd, buf, n, flags, from, len));
}
ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  return Counted(fd, g_recvs, syscall(SYS_recvmsg, fd, msg, flags));
}
}

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using rerudad::wsframe::TlsByteStream;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBuffer = 64 * 1024;

std::size_t EnvSize(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atol(v) > 0 ? static_cast<std::size_t>(std::atol(v)) : fallback;
}

double ThreadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The stream both sides agree on: a pattern of period kPeriod (not a power of two, so records
// and buffers fall differently on it), kept long enough that any window of a transfer is one
// contiguous piece of it: written straight from it and compared with memcmp.
constexpr std::size_t kPeriod = 65521;
std::vector<std::uint8_t> g_pattern;
void MakePattern(std::size_t longest) {
  g_pattern.resize(kPeriod + longest);
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    x = x * 1664525u + 1013904223u;
    g_pattern[i] = static_cast<std::uint8_t>(x >> 24);
  }
  for (std::size_t i = kPeriod; i < g_pattern.size(); ++i) g_pattern[i] = g_pattern[i - kPeriod];
}
const std::uint8_t* At(std::uint64_t offset) { return g_pattern.data() + offset % kPeriod; }
bool Check(const std::uint8_t* p, std::size_t n, std::uint64_t offset) {
  return std::memcmp(p, At(offset), n) == 0;
}

enum class Direction { kUp, kDown };

struct Figures {
  double seconds = 0;
  double client_cpu = 0;
  double server_cpu = 0;
  std::uint64_t sends = 0, sends_again = 0, recvs = 0, recvs_again = 0;
  bool exact = true;
};

// Server: one connection, handshake, then read or write `total` bytes.
asio::awaitable<void> Serve(tcp::acceptor& acceptor, ssl::context& ctx, Direction dir,
                            std::uint64_t total, double& cpu, bool& exact) {
  auto [aec, socket] = co_await acceptor.async_accept(kUseTuple);
  if (aec) co_return;
  socket.set_option(tcp::no_delay(true));
  ssl::stream<tcp::socket> tls(std::move(socket), ctx);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, kUseTuple);
  if (hec) {
    fmt::print(stderr, "server handshake: {}\n", hec.message());
    co_return;
  }
  const double start = ThreadCpuSeconds();
  std::vector<std::uint8_t> buf(kBuffer);
  for (std::uint64_t done = 0; done < total;) {
    const std::size_t n = std::min<std::uint64_t>(kBuffer, total - done);
    if (dir == Direction::kUp) {
      auto [ec, got] = co_await tls.async_read_some(asio::buffer(buf.data(), n), kUseTuple);
      if (ec) break;
      exact = exact && Check(buf.data(), got, done);
      done += got;
    } else {
      auto [ec, put] = co_await asio::async_write(tls, asio::buffer(At(done), n), kUseTuple);
      if (ec) break;
      done += put;
    }
  }
  cpu = ThreadCpuSeconds() - start;
  if (dir == Direction::kDown) {
    // Wait for the client to hang up, so the last bytes are not cut off by our close.
    co_await tls.async_read_some(asio::buffer(buf), kUseTuple);
  }
}

// The client's side of one transfer, given a stream with read/write of our own shape.
template <typename ReadSome, typename Write>
asio::awaitable<void> Transfer(Direction dir, std::uint64_t total, std::size_t batch,
                               ReadSome read_some, Write write, bool& exact) {
  std::vector<std::uint8_t> buf(kBuffer);
  for (std::uint64_t done = 0; done < total;) {
    if (dir == Direction::kUp) {
      const std::size_t n = std::min<std::uint64_t>(batch, total - done);
      std::vector<asio::const_buffer> buffers;
      for (std::size_t at = 0; at < n; at += kBuffer) {
        buffers.emplace_back(At(done + at), std::min(kBuffer, n - at));
      }
      if (co_await write(buffers)) co_return;
      done += n;
    } else {
      const std::size_t n = co_await read_some(asio::buffer(buf.data(), kBuffer));
      if (n == 0) co_return;
      exact = exact && Check(buf.data(), n, done);
      done += n;
    }
  }
}

struct Bench {
  ssl::context server_ctx{ssl::context::tls_server};
  ssl::context client_ctx{ssl::context::tls_client};
  asio::io_context server_io;
  tcp::acceptor acceptor{server_io, {asio::ip::address_v4::loopback(), 0}};
  std::thread server_thread;
  asio::executor_work_guard<asio::io_context::executor_type> work{server_io.get_executor()};

  Bench(const std::filesystem::path& ca_dir) {
    server_ctx.use_certificate_chain_file((ca_dir / "server.pem").string());
    server_ctx.use_private_key_file((ca_dir / "server.key").string(), ssl::context::pem);
    client_ctx.set_verify_mode(ssl::verify_peer);
    client_ctx.load_verify_file((ca_dir / "ca.pem").string());
    SSL_CTX_set_min_proto_version(client_ctx.native_handle(), TLS1_2_VERSION);
    TlsByteStream::PrepareForSplit(client_ctx);  // as the tunnel's dial makes it
    server_thread = std::thread([this] { server_io.run(); });
  }
  ~Bench() {
    work.reset();
    server_io.stop();
    server_thread.join();
  }

  // ours: true for TlsByteStream (with `chunk` bytes per receive), false for asio's stream.
  Figures Run(bool ours, std::size_t chunk, Direction dir, std::uint64_t total, std::size_t batch) {
    Figures f;
    std::promise<void> served;
    asio::co_spawn(server_io, Serve(acceptor, server_ctx, dir, total, f.server_cpu, f.exact),
                   [&](std::exception_ptr) { served.set_value(); });
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io);
          co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
          socket.set_option(tcp::no_delay(true));
          g_client_fd = socket.native_handle();
          auto start = [&] {
            g_sends.all = g_sends.again = 0;
            g_recvs.all = g_recvs.again = 0;
            f.client_cpu = ThreadCpuSeconds();
            return std::chrono::steady_clock::now();
          };
          std::chrono::steady_clock::time_point began;
          if (ours) {
            auto r = co_await TlsByteStream::Handshake(std::move(socket), client_ctx, "localhost",
                                                       {.receive_chunk = chunk});
            if (!r) {
              fmt::print(stderr, "handshake: {}\n", r.error().message());
              co_return;
            }
            auto& s = **r;
            began = start();
            co_await Transfer(
                dir, total, batch,
                [&](asio::mutable_buffer b) -> asio::awaitable<std::size_t> {
                  auto got = co_await s.read_some(b);
                  co_return got.ec ? 0 : got.n;
                },
                [&](std::span<const asio::const_buffer> b) { return s.write(b); }, f.exact);
            f.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            s.Close();
          } else {
            ssl::stream<tcp::socket> s(std::move(socket), client_ctx);
            SSL_set_tlsext_host_name(s.native_handle(), "localhost");
            s.set_verify_callback(ssl::host_name_verification("localhost"));
            auto [hec] = co_await s.async_handshake(ssl::stream_base::client, kUseTuple);
            if (hec) {
              fmt::print(stderr, "handshake: {}\n", hec.message());
              co_return;
            }
            began = start();
            co_await Transfer(
                dir, total, batch,
                [&](asio::mutable_buffer b) -> asio::awaitable<std::size_t> {
                  auto [ec, n] = co_await s.async_read_some(b, kUseTuple);
                  co_return ec ? 0 : n;
                },
                [&](std::span<const asio::const_buffer> b) -> asio::awaitable<error_code> {
                  auto [ec, n] = co_await asio::async_write(s, b, kUseTuple);
                  co_return ec;
                },
                f.exact);
            f.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            s.lowest_layer().close();
          }
          f.client_cpu = ThreadCpuSeconds() - f.client_cpu;
          f.sends = g_sends.all;
          f.sends_again = g_sends.again;
          f.recvs = g_recvs.all;
          f.recvs_again = g_recvs.again;
          g_client_fd = -1;
        },
        asio::detached);
    io.run();
    served.get_future().wait();
    return f;
  }
};

}  // namespace

int main() {
  const std::uint64_t mib = EnvSize("TLS_BENCH_MIB", 512);
  const std::size_t batch = EnvSize("TLS_BENCH_BATCH_KIB", 256) * 1024;
  corvane::testing::TempDir dir("tls-stream-bench");
  const std::string cmd = std::string("bash ") + CORVANE_MAKE_TEST_CA + " " + dir.path().string();
  if (std::system(cmd.c_str()) != 0) {
    fmt::print(stderr, "cannot make the test CA\n");
    return 1;
  }
  MakePattern(std::max(batch, kBuffer));
  Bench bench(dir.path());
  const std::uint64_t total = mib * 1024 * 1024;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  fmt::print("{} MiB each way, write batches of {} KiB, load average {:.2f} {:.2f} {:.2f}\n", mib,
             batch / 1024, load[0], load[1], load[2]);
  fmt::print("{:<28} {:<4} {:>6} {:>15} {:>15} {:>18} {:>18}  {}\n", "client", "way", "MB/s",
             "client CPU-s/GB", "server CPU-s/GB", "sends/MiB (EAGAIN)", "recvs/MiB (EAGAIN)",
             "exact");
  struct Row {
    std::string name;
    bool ours;
    std::size_t chunk;
  };
  const Row rows[] = {
      {"asio ssl::stream", false, 0},
      {"TlsByteStream, 16 KiB recv", true, 16 * 1024},
      {"TlsByteStream, 64 KiB recv", true, 64 * 1024},
      {"TlsByteStream, 256 KiB recv", true, 256 * 1024},
  };
  bool all_exact = true;
  for (Direction dir : {Direction::kUp, Direction::kDown}) {
    for (const auto& row : rows) {
      const auto f = bench.Run(row.ours, row.chunk, dir, total, batch);
      const double gb = static_cast<double>(total) / 1e9;
      all_exact = all_exact && f.exact && f.seconds > 0;
      const double per = static_cast<double>(mib);
      fmt::print(
          "{:<28} {:<4} {:>6.0f} {:>15.3f} {:>15.3f} {:>10.2f} ({:>5.2f}) {:>10.2f} ({:>5.2f})  "
          "{}\n",
          row.name, dir == Direction::kUp ? "up" : "down", gb * 1000 / f.seconds, f.client_cpu / gb,
          f.server_cpu / gb, f.sends / per, f.sends_again / per, f.recvs / per, f.recvs_again / per,
          f.exact ? "yes" : "NO");
    }
  }
  return all_exact ? 0 : 1;
}

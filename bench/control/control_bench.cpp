// Starts `rerudad run` on a loopback control port (its tunnel endpoint refuses, so it idles and
// retries), measures its resident memory at idle, then sends authenticated GET /health requests
// over kept-alive connections, checking every proof, and prints requests per second and latency
// percentiles for one client and for several at once.
//
//   control_bench [requests per client = 20000] [clients = 4]

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/testing/control_client.h"
#include "corvane/testing/free_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::testing::free_port;
using rerudad::control::testing::ControlClient;

const std::string kKey = "bench-tunnel-key-0123456789abcdefghijklm";

// Scans the kernel's status text for the resident size; stol skips the padding after the colon and
// stops at the unit, so the figure is in KiB. A process that has gone, or has no such line, gives
// -1.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// micros holds one entry for each request that succeeded, so its size plus failures is the number
// of requests made.
struct Run {
  std::vector<double> micros;
  int failures = 0;
};

// Sends the next request only once the last call has returned, so one call has at most one request
// in flight. Each call makes a client of its own, so threads share none.
Run hammer(int port, int requests) {
  Run run;
  run.micros.reserve(requests);
  ControlClient client(port, kKey);
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    auto reply = client.Send({});
    const auto t1 = Clock::now();
    if (!reply || reply->status != 200 || !reply->proof_ok) {
      ++run.failures;
      continue;
    }
    run.micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return run;
}

void report(const char* label, std::vector<Run> runs, double seconds) {
  std::vector<double> all;
  int failures = 0;
  for (auto& r : runs) {
    all.insert(all.end(), r.micros.begin(), r.micros.end());
    failures += r.failures;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    // For 20000 samples and p 0.99 the index is 19800 of the sorted list. The clamp to the last
    // entry covers a p of 1, and no samples at all give 0.
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  std::printf("%-10s %8zu req  %9.0f req/s  p50 %7.1f us  p99 %7.1f us  max %8.1f us  failed %d\n",
              label, all.size(), all.size() / seconds, pct(0.50), pct(0.99),
              all.empty() ? 0.0 : all.back(), failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  const int port = free_port();
  char dir_template[] = "/tmp/control-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::vector<std::string> env_text = {
      "PATH=/usr/bin:/bin",
      "CORVANE_ENDPOINT=http://127.0.0.1:" + std::to_string(free_port()) + "/",
      "RERUDAD_SLOT=5",
      "RERUDAD_TUNNEL_KEY=" + kKey,
      "RERUDAD_CONTROL_ADDRESS=127.0.0.1:" + std::to_string(port),
      "RERUDAD_STATE_DIR=" + dir + "/state"};
  // These pointers reach into the strings of env_text, which must stay unchanged until the exec.
  // The child gets this list, ended by the null pointer, as its whole environment and inherits
  // nothing from the caller's.
  std::vector<char*> envp;
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execle(RERUDAD_BINARY, RERUDAD_BINARY, "run", nullptr, envp.data());
    ::_exit(127);
  }
  bool up = false;
  // Any reply ends the wait, whatever its status. The pauses alone allow about 10 seconds: 500
  // tries of 20 ms.
  for (int i = 0; i < 500 && !up; ++i) {
    ControlClient probe(port, kKey);
    up = probe.Send({}).has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "rerudad did not answer on its control port\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("rerudad idle RSS: %ld KiB\n", rss_kib(pid));

  auto t0 = Clock::now();
  std::vector<Run> single = {hammer(port, requests)};
  report("1 client", std::move(single), std::chrono::duration<double>(Clock::now() - t0).count());

  // Sized before any thread starts: each thread writes only its own element, so no lock is needed,
  // and the joins come before the results are read.
  std::vector<Run> runs(clients);
  std::vector<std::thread> threads;
  t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] { runs[c] = hammer(port, requests); });
  }
  for (auto& t : threads) t.join();
  const std::string label = std::to_string(clients) + " clients";
  report(label.c_str(), std::move(runs), std::chrono::duration<double>(Clock::now() - t0).count());
  std::printf("rerudad RSS after load: %ld KiB\n", rss_kib(pid));

  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // With an error code passed in, a directory that cannot be removed does not throw after the
  // results are printed.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

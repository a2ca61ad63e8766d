/*
 * Times byte exchanges over one engine shared by the session threads and the caller. `start` opens
 * the listener and hands its socket to the threads; `wait_declared` and `run` then work on the
 * caller's thread under the engine's mutex, sleeping on `changed` while the threads move the
 * bytes. `stop` must come before the TLS context is freed.
 */
#include "bench_service.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "bench_engine.h"
#include "bench_threads.h"
#include "corvane/testing/loopback_listener.h"

namespace corvane::bench {

struct BenchService::Impl {
  ServiceOptions options;
  SSL_CTX* ctx = nullptr;
  std::uint16_t bound_port = 0;
  Engine engine;
  // Declared after `engine`, which it refers to, so that it is built later and destroyed earlier.
  SessionThreads threads{engine};

  // The threads are stopped (~BenchService) before the context they use goes.
  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

BenchService::BenchService(ServiceOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

BenchService::~BenchService() { stop(); }

corvane::Result<void> BenchService::start() {
  auto& s = *impl_;
  // Without a certificate `ctx` stays null and the service speaks plain ws.
  if (!s.options.cert.empty()) {
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (s.ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(s.ctx, s.options.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s.ctx, s.options.cert_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return corvane::fail("bench service: cannot use " + s.options.cert);
    }
  }
  auto listener = corvane::testing::listen_loopback("127.0.0.1", 16);
  if (!listener) return corvane::fail("bench service: cannot listen: " + listener.error().message);
  s.bound_port = listener->port;
  s.threads.start(listener->fd, s.ctx, s.options.key);
  return {};
}

std::uint16_t BenchService::port() const { return impl_->bound_port; }

bool BenchService::wait_declared(const std::string& route, std::chrono::milliseconds limit) {
  Engine& e = impl_->engine;
  std::unique_lock lock(e.mu);
  return e.changed.wait_for(lock, limit, [&] { return e.declared.count(route) > 0; });
}

RunResult BenchService::run(const std::string& route, int streams, std::uint64_t bytes_each,
                            std::chrono::milliseconds stall) {
  Engine& s = impl_->engine;
  RunResult r;
  std::unique_lock lock(s.mu);
  if (!s.live) {
    r.error = "no connector session";
    return r;
  }
  s.begin_run();
  const auto t0 = Clock::now();
  const std::vector<std::shared_ptr<Stream>> mine = s.open_streams(route, streams, bytes_each);
  std::uint64_t seen = s.progress.load();
  auto last_progress = Clock::now();
  // Waiting releases the mutex, so the threads can go on. The 100 ms limit lets the stall check
  // run even when nothing signals: with a stall of 10 s and the last change seen at 4 s, the first
  // wake after 14 s fails the run.
  while (s.finished < streams && !s.failed && s.live) {
    s.changed.wait_for(lock, std::chrono::milliseconds(100));
    if (const auto now = s.progress.load(); now != seen) {
      seen = now, last_progress = Clock::now();
    } else if (Clock::now() - last_progress > stall) {
      s.failed = true;
      s.failure = fmt::format("no byte moved for {} ms", stall.count());
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // `mine` shares ownership, so the counts stay readable whatever the engine drops. Unfinished
  // streams count here, but not in `run_received`.
  for (const auto& st : mine) r.sent += st->sent;
  r.received = s.run_received;
  r.intact = !s.failed && s.finished == streams;
  r.error = s.failed ? s.failure : (s.live ? "" : "the session ended");
  r.open_us = s.open_us;
  std::sort(r.open_us.begin(), r.open_us.end());
  return r;
}

std::vector<double> BenchService::thread_cpu() const { return impl_->threads.thread_cpu(); }

void BenchService::stop() { impl_->threads.stop(); }

}  // namespace corvane::bench

#pragma once
// The bench service's threads: one accepting connections on the listener, which takes a
// connector through the upgrade and sign-in and then hands its wire to a reader thread (ws frames
// unmasked and fed to the engine; pings answered) and a writer thread (the engine's batches,
// each in one gathered write). One session at a time; connections that come while one is live
// are closed. The wire, the session's threads and their ids are under the engine's `mu`.

#include <openssl/ssl.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_engine.h"
#include "bench_wire.h"

namespace corvane::bench {

class SessionThreads {
 public:
  explicit SessionThreads(Engine& engine) : engine_(engine) {}
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;

  // Accepts on `listen_fd` (closed by stop) for connectors signing in with `key`; `ctx` (kept by
  // the caller, outliving these threads) runs TLS, null: plain ws.
  void start(int listen_fd, SSL_CTX* ctx, std::string key);
  // CPU seconds the live session's reader and writer have used; empty before the first session.
  std::vector<double> thread_cpu() const;
  // Ends the acceptor and the session; later calls do nothing.
  void stop();

 private:
  void accept_loop();
  void read_loop(Inbound& in, Wire& w);
  std::string read_frames(Inbound& in, Wire& w);
  void write_loop();

  Engine& engine_;
  SSL_CTX* ctx_ = nullptr;
  std::string key_;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  // Under engine_.mu.
  std::unique_ptr<Wire> wire_;
  std::thread reader_, writer_;
  pthread_t reader_id_{}, writer_id_{};
};

}  // namespace corvane::bench

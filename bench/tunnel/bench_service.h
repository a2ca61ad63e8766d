#pragma once
// The tunnel benchmark's service: a WebSocket server on loopback (plain or TLS) that signs a
// connector in as the Corvane service does, answers its DECLARE, and then opens streams to a
// declared route, generating every byte it sends from a fixed pattern and comparing every byte
// echoed back with it, chunk by chunk. It speaks yamux at frame level in the server role with
// flow control both ways, on one reader and one writer thread, so that it costs far less CPU
// per byte than the connector it measures. One connector session at a time.
//
// Thread-safe: `run` may be called from one thread while the service's own threads work.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/common/error.h"

namespace corvane::bench {

struct ServiceOptions {
  std::string key;             // the tunnel key the connector signs in with
  std::string cert, cert_key;  // PEM files; empty: plain ws
};

struct RunResult {
  std::uint64_t sent = 0;       // bytes written into streams
  std::uint64_t received = 0;   // bytes echoed back and compared
  double seconds = 0;           // first OPEN to the last stream done
  bool intact = false;          // every stream opened, echoed all its bytes unchanged, then FIN
  std::vector<double> open_us;  // OPEN to OPENED of each stream, microseconds, sorted
  std::string error;            // why it is not intact, when known
};

class BenchService {
 public:
  explicit BenchService(ServiceOptions options);
  ~BenchService();
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  // Listens on an ephemeral loopback port; fails when TLS files cannot be used.
  corvane::Result<void> start();
  std::uint16_t port() const;
  // True once a connector has signed in and its declaration held `route`.
  bool wait_declared(const std::string& route, std::chrono::milliseconds limit);
  // Opens `streams` streams to `route` at once and moves `bytes_each` through each of them, both
  // ways. A run fails when no byte moves for `stall`.
  RunResult run(const std::string& route, int streams, std::uint64_t bytes_each,
                std::chrono::milliseconds stall = std::chrono::seconds(30));
  // CPU seconds each of the service's threads has used so far (the live session's).
  std::vector<double> thread_cpu() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::bench

#pragma once
// The control API's HTTP/1.1 server on Beast: accepts on the listener it is given (the loopback
// control listener `run` opened) and serves every connection on one shared context run by a few
// I/O threads; handler calls, which may wait (a policy update, a secret store), run on a small
// pool of their own threads, so they never stall the I/O. A local process cannot knock it over:
// concurrent connections are capped (beyond the cap a new one is closed at once), no accept
// error ends it (a full descriptor table pauses accepting briefly), and the threads are made at
// start, where a failure is an error rather than an abort. Per request it
// reads the head, runs the handler's door checks, reads the body through the 1 MiB + 1 limit and
// writes the handler's answer. Every wait is bounded: the head (and the wait for the next
// request on a kept-alive connection), the body and the answer's write each have a time limit,
// so a silent or trickling client cannot hold a connection forever.
//
// `Serve` blocks until `Shutdown`; `Shutdown` may be called from another
// thread. Both are thread-safe; the object must outlive `Serve` and `Shutdown`.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "control/server.h"
#include "corvane/common/error.h"

namespace rerudad::control {

struct HttpLimits {
  std::chrono::nanoseconds header = std::chrono::seconds(10);  // reading a request's head
  std::chrono::nanoseconds idle = std::chrono::seconds(60);    // between requests
  std::chrono::nanoseconds body = std::chrono::seconds(30);    // reading the body
  std::chrono::nanoseconds write = std::chrono::seconds(30);   // writing the answer
  // Concurrent connections; never more than half the soft descriptor limit.
  std::size_t max_connections = 4096;
  std::chrono::nanoseconds accept_backoff = std::chrono::milliseconds(100);  // on EMFILE/ENFILE
  unsigned io_threads = 2;
  unsigned handler_threads = 8;
  // Told of every accept error (on an I/O thread); tests watch for them.
  std::function<void(const boost::system::error_code&)> on_accept_error;
};

class HttpServer {
 public:
  // Takes ownership of `listen_fd`, a listening TCP socket.
  HttpServer(std::shared_ptr<Server> handler, int listen_fd, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves until `Shutdown`. Fails only when the listener cannot be taken over or
  // its threads cannot be started.
  corvane::Result<void> Serve();

  // Stops accepting, lets requests in progress finish and closes idle connections, waiting at
  // most `grace`; then closes what is left. Answers true when every connection ended in time.
  bool Shutdown(std::chrono::nanoseconds grace);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace rerudad::control

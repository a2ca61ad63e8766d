#pragma once
// The control API's HTTP/1.1 server on Beast: accepts on the listener it is given (the loopback
// control listener `run` opened) and serves each connection on a thread of its own, so a request
// that waits (a policy update, a secret store) holds up only its own connection. Per request it
// reads the head, runs the handler's door checks, reads the body through the 1 MiB + 1 limit and
// writes the handler's answer. Every wait is bounded: the head (and the wait for the next
// request on a kept-alive connection), the body and the answer's write each have a time limit,
// so a silent or trickling client cannot hold a connection forever.
//
// `Serve` blocks until `Shutdown` or an accept failure; `Shutdown` may be called from another
// thread. Both are thread-safe; the object must outlive `Serve` and `Shutdown`.

#include <atomic>
#include <chrono>
#include <condition_variable>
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
};

class HttpServer {
 public:
  // Takes ownership of `listen_fd`, a listening TCP socket.
  HttpServer(std::shared_ptr<Server> handler, int listen_fd, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves until `Shutdown`; an accept failure ends it with that error.
  corvane::Result<void> Serve();

  // Stops accepting, lets requests in progress finish and closes idle connections, waiting at
  // most `grace`; then closes what is left. Answers true when every connection ended in time.
  bool Shutdown(std::chrono::nanoseconds grace);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace rerudad::control

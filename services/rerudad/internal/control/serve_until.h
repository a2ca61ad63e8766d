#pragma once
// Runs the control API on a listener until `stop` is requested, then shuts it down gracefully
// (no new connections; requests in progress may finish) within `grace`. Returns the server's
// error when it failed by itself; a stop, even one that outran the grace, is a clean end.
// Blocks the calling thread; the server runs on a thread of its own.

#include <chrono>
#include <memory>
#include <stop_token>

#include "control/http_server.h"
#include "control/server.h"

namespace rerudad::control {

corvane::Result<void> ServeUntil(int listen_fd, std::stop_token stop,
                                 std::shared_ptr<Server> handler,
                                 std::chrono::nanoseconds grace = std::chrono::seconds(5),
                                 HttpLimits limits = {});

}  // namespace rerudad::control

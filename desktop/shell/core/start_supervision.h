#pragma once
// Supervision of one backend start: polls the backend's status until it answers, tells a slow
// start from a failed one, moves the backend once to a free port of 47080-47083 when another
// program holds its port, and reports failures. When the backend is ready it opens the
// dashboard, waits for the health check (bounded by the same 300 s deadline) and starts the
// follow-up work. Everything outside the loop (HTTP, the backend's process, the log file,
// windows, reports) is reached through `SupervisionHost`, so tests drive it with a ManualClock.
//
// Thread-safety: `supervise_backend_start` runs on the calling thread; the host's members are
// called from that thread only.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/shell/diagnostics/diagnostics_services.h"

namespace corvane::desktop {

// The reading of one status poll.
enum class StartProbe { Ready, Foreign, NotYet };
std::string_view start_probe_name(StartProbe probe);

// The status poll's answer (an HTTP status, or the request error) read as a StartProbe. A 404
// counts as ready only when the laptop flag is off.
StartProbe classify_status_answer(const Result<std::uint16_t>& status, bool laptop);

// "exit code: 1", or "exit code: 0xc0000005" when the code's highest bit is set.
std::string exit_text(std::uint32_t code);

// Whether a backend log line tells that `port` is already in use.
bool is_port_conflict_line(std::string_view line, std::uint16_t port);

// Where a supervision ended (for callers and tests; every end is also logged).
enum class SupervisionEnd {
  FullyStarted,   // ready, health wait over, follow-up work started
  ExitedEarly,    // "backend exited during startup (...)"
  Deadline,       // "backend not ready before the startup deadline"
  PortsBusy,      // port taken, no free port in the range
  GaveUp,         // port taken in a pinned launch or again after a move
  RespawnFailed,  // the move's new backend did not start
  Superseded,     // another start replaced this backend; nothing is reported
};

// The failure codes of the start page's hook.
enum class FailureCode { StartFailed, PortsBusy };

class SupervisionHost {
 public:
  virtual ~SupervisionHost() = default;
  virtual Clock& clock() = 0;
  virtual void log(std::string_view line) = 0;
  // GET /api/desktop/status with the launch secret (connect 0.5 s, read 3 s): the HTTP status.
  virtual Result<std::uint16_t> poll_status(std::uint16_t port) = 0;
  // The health check: true when the backend answered "HTTP/1." with " 200".
  virtual bool health_ok(std::uint16_t port) = 0;
  // Without waiting: the exit code of the supervised backend once it has ended.
  virtual std::optional<std::uint32_t> backend_exit_code() = 0;
  // The backend start this supervision watches is no longer the current one.
  virtual bool superseded() = 0;
  // The complete lines of backend.log written since the last call (from the current backend's
  // offset on); empty when nothing new or the file cannot be read.
  virtual std::vector<std::string> new_backend_log_lines() = 0;
  // Bind test on 127.0.0.1.
  virtual bool port_free(std::uint16_t port) = 0;
  // Stops the backend (stop_backend).
  virtual void stop_backend() = 0;
  // Moves to `port`: records it (port file and the runtime's port) and launches a new backend
  // there; on success the log position restarts at the new backend's offset.
  virtual Result<void> move_backend_to(std::uint16_t port) = 0;
  // The backend answered: sets backend_serving, opens the dashboard, starts the test hooks.
  virtual void on_ready(std::uint16_t port) = 0;
  // Health wait over: starts the status report, the update checks and the connector loop.
  virtual void on_fully_started(std::uint16_t port) = 0;
  virtual void call_failed_hook(FailureCode code) = 0;
  virtual void begin_startup_report(StartupFailureReason reason,
                                    std::optional<std::string> exit_text) = 0;
};

struct SupervisionOptions {
  std::uint16_t port = 0;
  bool laptop = true;   // laptop-mode text is exactly "true"
  bool pinned = false;  // CORVANE_DESKTOP_PORT present
  Clock::TimePoint launch_instant{};
  std::optional<Clock::Duration> start_deadline;  // 300 s when unset
  std::stop_token stop;  // a stop request ends the pauses between polls (as superseded)
};

SupervisionEnd supervise_backend_start(SupervisionHost& host, const SupervisionOptions& options);

}  // namespace corvane::desktop

#pragma once
// The shell's owned record of the running backend and what the supervision, the exit watch, the
// restart and the server link share: the slot, the port, the launch secret, the two
// kill-on-close jobs, the capability gateway, the machine hash and the connector's slot.
// `desktop_main` builds the program's one and passes it down (the application also manages it,
// for code that only holds an App); tests build their own.
//
// Ordering, without holding a mutex across slow work or logging:
// - `slot.mu` guards the child and `launching` only while they are read or changed; nothing
//   else is done under it except a job kill, which returns at once;
// - `launching` counts spawns in flight (raised under `slot.mu` before a spawn, lowered when the
//   child is stored), so the exit watch never kills the job while a fresh backend is entering it;
// - `turns` gives stops and stop-then-launch sequences (restart, port move, quit) one turn at a
//   time, so overlapping restarts end with exactly one backend. A turn is not a mutex: it may be
//   held while logging and while the old backend is waited for.
// `launch_secret` and `bundle_identity` are set before any thread that reads them starts and are
// not changed afterwards.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/framework/app.h"
#include "corvane/platform/backend_tree.h"
#include "corvane/shell/core/capability_gateway.h"
#include "corvane/shell/core/job_cells.h"
#include "corvane/shell/diagnostics/machine_hash.h"
#include "corvane/shell/server_link/rerudad_process.h"

namespace corvane::desktop {

struct BackendSlot {
  std::mutex mu;
  std::optional<platform::ChildProcess> child;
  int launching = 0;
};

// One stop-or-restart at a time, in arrival order of the wake-ups.
class BackendTurns {
 public:
  void acquire();
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

class BackendTurn {
 public:
  explicit BackendTurn(BackendTurns& turns) : turns_(turns) { turns_.acquire(); }
  ~BackendTurn() { turns_.release(); }
  BackendTurn(const BackendTurn&) = delete;
  BackendTurn& operator=(const BackendTurn&) = delete;

 private:
  BackendTurns& turns_;
};

struct BackendRuntime {
  BackendSlot slot;
  BackendTurns turns;
  // True while the backend serves the dashboard.
  std::atomic<bool> serving{false};
  // Successful backend starts so far.
  std::atomic<std::uint64_t> generation{0};
  // restart_backend requests so far, counted when each is asked for: the supervision of an
  // older request (0: the launch's own start) is superseded from that moment on, even before the
  // newer restart has stopped its backend.
  std::atomic<std::uint64_t> restart_requests{0};
  // Size of backend.log before the current backend started; -1 when not recorded.
  std::atomic<std::int64_t> log_start{-1};
  std::atomic<bool> rerudad_thread_started{false};
  // A dashboard path left by a connect link before the backend served.
  std::mutex pending_mu;
  std::optional<std::string> pending_dashboard_path;
  // The chosen port (47080 when the launch was refused, 0 before the choice); the start
  // supervision stores a new one when it moves the backend. Every part that talks to the
  // backend reads it.
  std::atomic<std::uint16_t> port{0};
  // Sent as `X-Corvane-Desktop-Key` (launch_secret.h); nullopt when no randomness could be had.
  std::optional<std::string> launch_secret;
  // The configuration's bundle identifier; spawns fail without it.
  std::optional<std::string> bundle_identity;
  JobCell backend_job;
  JobCell connector_job;
  // Bound once, for the laptop mode's backend and the connector.
  GatewayCell gateway;
  // Read once, for the backend's environment.
  MachineHashCell machine_hash;
  RerudadCell rerudad;
};

// The runtime `app` manages; null when it manages none (a test that needs none).
std::shared_ptr<BackendRuntime> app_runtime(const framework::App& app);
// Its port, 0 without a managed runtime.
std::uint16_t app_backend_port(const framework::App& app);
// Its launch secret, nullopt without a managed runtime.
std::optional<std::string> app_launch_secret(const framework::App& app);

// The updater's busy probe: "no port chosen" while `rt.port` is 0, else the activity request
// (connect 2 s, read 5 s) with the runtime's launch secret, read by `parse_activity_count`.
std::expected<std::uint32_t, std::string> fetch_desktop_activity(const BackendRuntime& rt);

// Marks a spawn in flight; `store_backend` or `abandon_launch` ends it.
void begin_launch(BackendRuntime& rt);
void abandon_launch(BackendRuntime& rt);
// Puts `child` into the slot and ends the launch in flight (if one was begun).
void store_backend(BackendRuntime& rt, platform::ChildProcess child);

// Takes the slot's child out, leaving the slot empty.
std::optional<platform::ChildProcess> take_backend(BackendRuntime& rt);

// Without waiting: the exit code of the backend in the slot once it has ended (a signal counts
// as 128 + the signal); nullopt while it runs, when the slot is empty or the query fails.
std::optional<std::uint32_t> backend_exit_code(BackendRuntime& rt);

// The pid file `desktop-backend.pid`: the decimal pid, no line end. Failures are ignored.
std::filesystem::path backend_pid_file(const std::filesystem::path& data_dir);
void write_backend_pid_file(const std::filesystem::path& data_dir, long pid);

}  // namespace corvane::desktop

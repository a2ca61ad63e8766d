#pragma once
// Starting and stopping the connector process. `spawn_rerudad` turns one accepted launch into a
// running connector: the restart throttle, the capability gateway and program checks, the log
// pair logs/rerudad.log and logs/rerudad.log.1, the tunnel key and gateway address in two
// pipes, an environment of exactly eleven variables and exactly five descriptors (0 = /dev/null,
// 1 and 2 = the log, 3 = the key pipe, 4 = the gateway pipe), all in the connector's
// kill-on-close job. `stop_rerudad` gives the connector up to 2 s after SIGTERM (so it can
// say GO_AWAY), then ends its job and waits a bounded time.
//
// Thread-safety: the slot is guarded by its cell's `mu`; every start and stop holds it. No other
// lock is taken under it except the log's own and the platform's spawn lock.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/clock.h"
#include "corvane/platform/job.h"
#include "corvane/platform/process.h"
#include "corvane/shell/server_link/launch_answer.h"

namespace corvane::desktop {

using LogFn = std::function<void(std::string_view line)>;

// The running connector.
struct RerudadProcess {
  std::string fingerprint;
  std::filesystem::path log_path;
  platform::Process process;
  pid_t pid = -1;
};
using RerudadSlot = std::optional<RerudadProcess>;

// The shell's one connector, owned by its runtime (backend_state.h).
struct RerudadCell {
  std::mutex mu;
  RerudadSlot slot;
  // Raised by 1 each time the backend confirms a pause, before `mu` is taken, so a launch
  // decided before a pause is never started after it.
  std::atomic<std::uint64_t> pause_generation{0};
};

// One launch cycle's view of the shell.
struct RerudadLaunchContext {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> connector_path;
  std::optional<std::string> gateway_address;  // "127.0.0.1:port"
  std::function<bool()> still_current = [] { return true; };
  LogFn log;
  // The connector's kill-on-close job, asked for only when a spawn needs it; a spawn fails
  // without one.
  std::function<std::shared_ptr<platform::Job>()> job;
};

// Kept by the launch thread across cycles.
struct RerudadLaunchMemory {
  std::optional<std::string> last_exited_fingerprint;
  Clock::TimePoint exit_noticed_at{};
  bool exited_with_code_2 = false;
  std::optional<std::string> last_status_line;
  bool program_missing_logged = false;
};

inline constexpr auto kRestartThrottle = std::chrono::seconds(30);
inline constexpr std::uintmax_t kRerudadLogRotateAt = 5'242'881;  // more than 5 MiB
inline constexpr int kRerudadKeyFd = 3;
inline constexpr int kRerudadGatewayFd = 4;

// How long a stop waits: after SIGTERM for the connector to end by itself, and after the job
// was killed for the kill to show.
struct StopWaits {
  Clock::Duration grace = std::chrono::seconds(2);
  Clock::Duration after_kill = std::chrono::seconds(5);
};

// Writes `line` unless it is the last status line; then remembers it.
void note_rerudad_status(RerudadLaunchMemory& memory, const std::string& line, const LogFn& log);

// <install dir>/rerudad/rerudad, the install dir being the folder of the running program;
// nullopt when that cannot be found.
std::filesystem::path rerudad_binary_path(const std::filesystem::path& install_dir);
std::optional<std::filesystem::path> rerudad_binary_path();

std::filesystem::path rerudad_log_path(const std::filesystem::path& data_dir);

// "logs/rerudad.log has N bytes" or "logs/rerudad.log unreadable (error)".
std::string describe_rerudad_log(const std::filesystem::path& log_path);

// "exit code: N" or "signal: SIGKILL".
std::string describe_rerudad_exit(const platform::ExitStatus& status);

// Moves the log to logs/rerudad.log.1 when it holds at least kRerudadLogRotateAt bytes;
// failures are ignored.
void rotate_rerudad_log(const std::filesystem::path& log_path);

// The connector's whole environment, in the order it receives it.
std::vector<platform::EnvEntry> rerudad_environment(const RerudadLaunch& launch,
                                                    const std::filesystem::path& data_dir);

// Called with the cell's lock held and `slot` empty; fills it on success. Reports through the
// context's log and `note_rerudad_status`.
void spawn_rerudad(RerudadSlot& slot, const RerudadLaunch& launch,
                   const RerudadLaunchContext& context, RerudadLaunchMemory& memory,
                   Clock::TimePoint now);

// Called with the cell's lock held. Empties the slot and ends its connector, logging
// "rerudad stopped pid=N (reason); status; log" or "rerudad stop failed pid=N (reason): error".
void stop_rerudad(RerudadSlot& slot, std::string_view reason, const LogFn& log);
void stop_rerudad(RerudadSlot& slot, std::string_view reason, const LogFn& log, Clock& clock,
                  const StopWaits& waits);

// Takes the cell's lock and stops its connector.
void stop_rerudad_locked(RerudadCell& cell, std::string_view reason, const LogFn& log);

}  // namespace corvane::desktop

/*
 * Starts and ends the connector process that a `RerudadSlot` holds. A start runs from
 * `spawn_rerudad`, which decides whether a connector may run now, to `start_connector`, which
 * prepares directories, log, pipes and job and then spawns; the slot is filled only after that
 * succeeds. A stop empties the slot first and works on the record it took out. Both rely on the
 * caller holding the cell's lock, while `RerudadLaunchMemory` carries the throttle and the logging
 * state from one attempt to the next.
 */
#include "corvane/shell/server_link/rerudad_process.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "corvane/common/utf8.h"
#include "corvane/platform/job.h"
#include "corvane/platform/pipe.h"
#include "corvane/platform/spawn_in_job.h"

namespace corvane::desktop {
namespace fs = std::filesystem;

// Only consecutive repeats are dropped: the lines A, A, B, A are logged as A, B, A. Without this a
// lasting fault would be logged again on every launch cycle.
void note_rerudad_status(RerudadLaunchMemory& memory, const std::string& line, const LogFn& log) {
  if (memory.last_status_line == line) return;
  log(line);
  memory.last_status_line = line;
}

fs::path rerudad_binary_path(const fs::path& install_dir) {
  return install_dir / "rerudad" / "rerudad";
}

std::optional<fs::path> rerudad_binary_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return rerudad_binary_path(self.parent_path());
}

fs::path rerudad_log_path(const fs::path& data_dir) { return data_dir / "logs" / "rerudad.log"; }

std::string describe_rerudad_log(const fs::path& log_path) {
  std::error_code ec;
  const auto size = fs::file_size(log_path, ec);
  if (ec) return fmt::format("logs/rerudad.log unreadable ({})", ec.message());
  return fmt::format("logs/rerudad.log has {} bytes", size);
}

std::string describe_rerudad_exit(const platform::ExitStatus& status) {
  if (status.exited()) return fmt::format("exit code: {}", status.code);
  // The abbreviation comes without its "SIG" prefix ("KILL" for 9) and is null for a number that
  // names no signal, hence the numeric fallback.
  const char* abbrev = ::sigabbrev_np(status.signal);
  if (abbrev == nullptr) return fmt::format("signal: {}", status.signal);
  return fmt::format("signal: SIG{}", abbrev);
}

void rotate_rerudad_log(const fs::path& log_path) {
  std::error_code ec;
  const auto size = fs::file_size(log_path, ec);
  // An unreadable size, such as for a log that does not exist yet, means there is nothing to
  // rotate. A log of exactly 5,242,880 bytes stays; one byte more moves it.
  if (ec || size < kRerudadLogRotateAt) return;
  fs::path older = log_path;
  older += ".1";
  // The rename replaces an existing ".1", so at most one older log is kept.
  fs::rename(log_path, older, ec);
}

// The two FD entries carry descriptor numbers, not the key or the gateway address. They must match
// the child descriptors that `start_connector` maps the pipes to, which is why both use the same
// constants.
std::vector<platform::EnvEntry> rerudad_environment(const RerudadLaunch& launch,
                                                    const fs::path& data_dir) {
  // Nothing of the shell's own environment: the connector gets exactly these.
  return platform::sorted_environment({
      {"PATH", "/usr/bin:/bin"},
      {"CORVANE_ENDPOINT", launch.endpoint},
      {"RERUDAD_SLOT", std::to_string(launch.slot)},
      {"RERUDAD_HOST_KIND", "desktop"},
      {"RERUDAD_MODE", "production"},
      {"RERUDAD_CAPABILITIES", "tunnel"},
      {"RERUDAD_CONTROL_ADDRESS", control_address_text(launch)},
      {"RERUDAD_STATE_DIR", (data_dir / "rerudad").string()},
      {"RERUDAD_TUNNEL_KEY_FD", std::to_string(kRerudadKeyFd)},
      {"RERUDAD_DESKTOP_GATEWAY_FD", std::to_string(kRerudadGatewayFd)},
      {"ALLOWED_DESTINATIONS", ""},
  });
}

namespace {

// The first 8 characters of the fingerprint, "..." after them when it is longer, escaped so a
// backend text cannot forge log lines.
std::string short_fingerprint(std::string_view fp) {
  // Steps over whole characters so the cut never splits one; a byte that does not decode counts as
  // one character. "abcdefghij" gives "abcdefgh...", while a text of exactly 8 characters gets no
  // dots.
  std::size_t i = 0;
  int chars = 0;
  while (i < fp.size() && chars < 8) {
    auto d = utf8::decode_at(fp, i);
    i += d ? d->length : 1;
    ++chars;
  }
  std::string out = log_safe_text(fp.substr(0, i));
  if (i < fp.size()) out += "...";
  return out;
}

// Needs `gateway_address` and `connector_path` to be set, since both are dereferenced here;
// `spawn_rerudad` checks them first. The first step that fails ends the start with its error.
Result<platform::Process> start_connector(const RerudadLaunch& launch,
                                          const RerudadLaunchContext& context,
                                          const fs::path& log_path) {
  std::error_code ec;
  fs::create_directories(context.data_dir / "rerudad", ec);
  if (ec) return fail(ec.message());
  fs::create_directories(log_path.parent_path(), ec);
  if (ec) return fail(ec.message());
  // Rotation has to come before the open: a descriptor follows its file through a rename, so a log
  // opened earlier would keep growing as ".1".
  rotate_rerudad_log(log_path);
  auto log = platform::open_append_file(log_path);
  if (!log) return fail(log.error());
  auto null_in = platform::open_null_device();
  if (!null_in) return fail(null_in.error());
  auto log_dup = platform::duplicate_fd(log->get());
  if (!log_dup) return fail(log_dup.error());
  auto key = platform::pipe_with_payload(launch.tunnel_key);
  if (!key) return fail(key.error());
  auto gateway = platform::pipe_with_payload(*context.gateway_address);
  if (!gateway) return fail(gateway.error());
  // Every descriptor opened here is closed when this returns, whatever the outcome.
  auto job = context.job ? context.job() : nullptr;
  if (!job) return fail("no kill-on-close job for the Rerudad");
  return platform::spawn_process_in_job(
      job, *context.connector_path, {"run"}, rerudad_environment(launch, context.data_dir),
      platform::StdStreams{null_in->get(), log_dup->get(), log->get()},
      {{key->get(), kRerudadKeyFd}, {gateway->get(), kRerudadGatewayFd}});
}

}  // namespace

void spawn_rerudad(RerudadSlot& slot, const RerudadLaunch& launch,
                   const RerudadLaunchContext& context, RerudadLaunchMemory& memory,
                   Clock::TimePoint now) {
  // Asked under the cell's lock. A pause that raised the generation before this check makes it
  // fail; one that raises it later must wait for the lock and then finds the new connector in the
  // slot to stop.
  if (!context.still_current()) return;
  // Only the fingerprint that exited last is held back, so a changed launch starts at once. After
  // exit code 2 the same fingerprint stays refused until the memory records another exit.
  if (memory.last_exited_fingerprint == launch.fingerprint) {
    if (memory.exited_with_code_2) return;
    // An instant the clock cannot order after the exit counts as "not yet 30 s".
    if (now < memory.exit_noticed_at || now - memory.exit_noticed_at < kRestartThrottle) return;
  }
  if (!context.gateway_address) {
    note_rerudad_status(memory, "rerudad not started: Desktop has no capability gateway",
                        context.log);
    return;
  }
  std::error_code ec;
  if (!context.connector_path || !fs::is_regular_file(*context.connector_path, ec)) {
    // The flag is not cleared here, so a missing program is reported once per launch memory, even
    // when other status lines come in between.
    if (!memory.program_missing_logged) {
      context.log("Rerudad binary not bundled");
      memory.program_missing_logged = true;
    }
    return;
  }
  const fs::path log_path = rerudad_log_path(context.data_dir);
  auto process = start_connector(launch, context, log_path);
  if (!process) {
    note_rerudad_status(
        memory, fmt::format("rerudad not started: spawn failed ({})", process.error().message),
        context.log);
    return;
  }
  // Forgetting the last line after a successful start lets the same fault be logged again if it
  // returns later.
  memory.last_status_line.reset();
  const pid_t pid = process->pid();
  context.log(fmt::format("rerudad started pid={} slot={} fingerprint={}", pid, launch.slot,
                          short_fingerprint(launch.fingerprint)));
  slot = RerudadProcess{launch.fingerprint, log_path, std::move(*process), pid};
}

void stop_rerudad(RerudadSlot& slot, std::string_view reason, const LogFn& log) {
  stop_rerudad(slot, reason, log, system_clock(), StopWaits{});
}

// Works in stages: collect an exit that already happened, ask with SIGTERM, then kill the job.
// With the default waits the two timed stages add up to at most about 7 s, during which the caller
// keeps the cell's lock.
void stop_rerudad(RerudadSlot& slot, std::string_view reason, const LogFn& log, Clock& clock,
                  const StopWaits& waits) {
  if (!slot) return;
  // Taken out before anything can fail, so every return below leaves the slot empty.
  RerudadProcess record = std::move(*slot);
  slot.reset();
  auto failed = [&](std::string_view error) {
    log(fmt::format("rerudad stop failed pid={} ({}): {}", record.pid, reason, error));
  };
  // Checked before signalling, because the pid of a process that has ended and been reaped may
  // already belong to another one.
  auto ended = record.process.try_wait();
  if (!ended) return failed(ended.error().message);
  std::optional<platform::ExitStatus> status = *ended;
  if (!status) {
    // SIGTERM to the program itself first, so it can close its tunnel; its keeper stays.
    ::kill(record.pid, SIGTERM);
    auto graceful = record.process.wait_for(clock, waits.grace);
    if (!graceful) return failed(graceful.error().message);
    status = *graceful;
  }
  // Still empty here means the grace period ran out without an exit.
  if (!status) {
    if (auto killed = record.process.terminate(); !killed) return failed(killed.error().message);
    // Bounded: a connector that cannot be reaped must not hold the lock for every later start
    // and for the shell's quit.
    auto after = record.process.wait_for(clock, waits.after_kill);
    if (!after) return failed(after.error().message);
    if (!*after) {
      return failed(fmt::format(
          "still running {} ms after it was killed",
          std::chrono::duration_cast<std::chrono::milliseconds>(waits.after_kill).count()));
    }
    status = *after;
  }
  log(fmt::format("rerudad stopped pid={} ({}); {}; {}", record.pid, reason,
                  describe_rerudad_exit(*status), describe_rerudad_log(record.log_path)));
}

// For callers that do not hold `mu`. The mutex is not recursive, so code already under the lock,
// such as `reconcile_rerudad`, must call `stop_rerudad` directly.
void stop_rerudad_locked(RerudadCell& cell, std::string_view reason, const LogFn& log) {
  std::lock_guard lock(cell.mu);
  stop_rerudad(cell.slot, reason, log);
}

}  // namespace corvane::desktop

/*
 * Holds the primitives through which the shell's threads hand the backend process around. A launch
 * raises the in-flight count, then either stores its child or abandons the launch; taking the
 * child empties the slot again. The slot's mutex covers just these short swaps, while a turn spans
 * a whole stop-and-launch sequence. The port is atomic and is read without the slot's mutex.
 */
#include "corvane/shell/core/backend_state.h"

#include <fstream>

#include "corvane/shell/core/backend_http.h"

namespace corvane::desktop {

void BackendTurns::acquire() {
  std::unique_lock lock(mu_);
  // The predicate lets a free turn be taken without waiting and sends a spurious wake-up back to
  // sleep.
  cv_.wait(lock, [this] { return !busy_; });
  busy_ = true;
}

void BackendTurns::release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  // Notified after the unlock, so the woken thread need not wait for this one to leave the mutex.
  cv_.notify_one();
}

std::shared_ptr<BackendRuntime> app_runtime(const framework::App& app) {
  return app.try_state<BackendRuntime>();
}

std::uint16_t app_backend_port(const framework::App& app) {
  auto rt = app_runtime(app);
  return rt ? rt->port.load() : 0;
}

std::optional<std::string> app_launch_secret(const framework::App& app) {
  auto rt = app_runtime(app);
  return rt ? rt->launch_secret : std::nullopt;
}

void begin_launch(BackendRuntime& rt) {
  std::lock_guard lock(rt.slot.mu);
  ++rt.slot.launching;
}

void abandon_launch(BackendRuntime& rt) {
  std::lock_guard lock(rt.slot.mu);
  if (rt.slot.launching > 0) --rt.slot.launching;
}

void store_backend(BackendRuntime& rt, platform::ChildProcess child) {
  std::optional<platform::ChildProcess> previous;
  {
    std::lock_guard lock(rt.slot.mu);
    previous = std::exchange(rt.slot.child, std::move(child));
    // The check keeps the count from going negative when a child is stored without `begin_launch`.
    if (rt.slot.launching > 0) --rt.slot.launching;
  }
  // `previous` (never left behind by the callers) closes its handles here, outside the lock.
}

std::optional<platform::ChildProcess> take_backend(BackendRuntime& rt) {
  std::lock_guard lock(rt.slot.mu);
  // The exchange really empties the slot; a plain move would leave the optional engaged with a
  // moved-from child.
  return std::exchange(rt.slot.child, std::nullopt);
}

std::optional<std::uint32_t> backend_exit_code(BackendRuntime& rt) {
  std::lock_guard lock(rt.slot.mu);
  if (!rt.slot.child) return std::nullopt;
  auto status = rt.slot.child->process.try_wait();
  // The outer test catches a failed query, the inner one a backend that still runs.
  if (!status || !*status) return std::nullopt;
  return static_cast<std::uint32_t>((*status)->exit_code());
}

std::filesystem::path backend_pid_file(const std::filesystem::path& data_dir) {
  return data_dir / "desktop-backend.pid";
}

void write_backend_pid_file(const std::filesystem::path& data_dir, long pid) {
  std::ofstream out(backend_pid_file(data_dir), std::ios::binary | std::ios::trunc);
  out << pid;
}

std::expected<std::uint32_t, std::string> fetch_desktop_activity(const BackendRuntime& rt) {
  // Read once, so the zero check and the request see the same port even if the supervision moves
  // the backend in between.
  const std::uint16_t port = rt.port.load();
  if (port == 0) return std::unexpected(std::string("no port chosen"));
  return parse_activity_count(
      backend_http_request(port, "GET", "/api/desktop/activity", rt.launch_secret, std::nullopt,
                           std::chrono::seconds(2), std::chrono::seconds(5)));
}

}  // namespace corvane::desktop

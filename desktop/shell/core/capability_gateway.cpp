/*
 * Binds the loopback listener that the backend inherits and describes the handover to it. The
 * first read of the cell binds through a retry loop that avoids the backend's port range, and
 * later reads get the stored outcome. For a spawn, the inheritance entry is built first; once the
 * child has a pid, the sharing step yields the descriptor text for its payload. The shell keeps
 * ownership of the listener throughout.
 */
#include "corvane/shell/core/capability_gateway.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "corvane/platform/loopback.h"
#include "corvane/platform/os_error.h"
#include "corvane/shell/core/desktop_log.h"
#include "corvane/shell/core/port_choice.h"

namespace corvane::desktop {
Result<Gateway> bind_loopback_listener() {
  // Port 0 lets the system choose, so the real number has to be read back from the socket below.
  auto fd = platform::listen_loopback(0, {.backlog = kGatewayBacklog});
  if (!fd) return fail(fd.error());
  const auto port = platform::local_port(fd->get());
  if (!port) return fail(platform::os_error(errno));
  return Gateway{std::move(*fd), *port};
}

Result<Gateway> bind_capability_gateway(const GatewayBinder& bind) {
  for (int attempt = 0; attempt < kGatewayBindAttempts; ++attempt) {
    auto gateway = bind();
    // A failed bind ends the loop at once; only a port in the backend's range leads to another
    // attempt.
    if (!gateway) return gateway;
    // The backend's own port must stay bindable, so the gateway keeps out of its range.
    if (!in_backend_port_range(gateway->port)) return gateway;
  }
  return fail("no free loopback port for the capability gateway (address in use)");
}

const std::optional<Gateway>& gateway_port(GatewayCell& cell,
                                           const std::filesystem::path& data_dir) {
  // A failed bind also returns normally, which marks the flag as done, so later readers get the
  // empty cell without a new attempt or log line.
  std::call_once(cell.once, [&] {
    auto gateway = bind_capability_gateway();
    if (gateway) {
      cell.gateway = std::move(*gateway);
    } else {
      append_desktop_log(data_dir,
                         fmt::format("capability gateway not bound: {}", gateway.error().message));
    }
  });
  return cell.gateway;
}

platform::InheritedFd gateway_inheritance(const Gateway& gateway, int child_fd) {
  // Lends the raw descriptor without giving up ownership, so the gateway must stay alive until the
  // spawn has used it.
  return platform::InheritedFd{gateway.listener.get(), child_fd};
}

std::optional<std::string> share_gateway_socket(const Gateway& gateway, int child_fd, pid_t pid,
                                                const std::filesystem::path& data_dir) {
  // F_GETFD merely asks whether the descriptor is still open and changes nothing.
  if (!gateway.listener || ::fcntl(gateway.listener.get(), F_GETFD) < 0 || child_fd < 0) {
    const int e = gateway.listener ? errno : EBADF;
    append_desktop_log(data_dir, fmt::format("capability gateway not shared with the backend: {}",
                                             platform::os_error_text(e ? e : EBADF)));
    return std::nullopt;
  }
  const auto port = platform::local_port(gateway.listener.get());
  const std::string address = port ? fmt::format("127.0.0.1:{}", *port) : std::string();
  append_desktop_log(
      data_dir, fmt::format("capability gateway {} shared with the backend pid={}", address, pid));
  // The number as the child sees it, not the shell's own: `child_fd` 3 gives "3" whatever the
  // listener is numbered here.
  return std::to_string(child_fd);
}

}  // namespace corvane::desktop

#pragma once
// The capability gateway: a TCP listener on 127.0.0.1 that the shell binds once per launch and
// never serves. The backend inherits the listening descriptor and accepts on it; the connector
// is told its address. Its port never lies in 47080-47083, the backend's own range.
//
// Thread-safety: `gateway_port` fills its cell (owned by the shell's runtime) once; concurrent
// first readers wait for it. The other functions are pure or only read the gateway.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unique_fd.h"

namespace corvane::desktop {

struct Gateway {
  platform::UniqueFd listener;
  std::uint16_t port = 0;
};

inline constexpr int kGatewayBacklog = 128;
inline constexpr int kGatewayBindAttempts = 5;

// Binds a listener to 127.0.0.1 with a system-chosen port (backlog 128) and reads the port back.
using GatewayBinder = std::function<Result<Gateway>()>;
Result<Gateway> bind_loopback_listener();

// Binds through `bind`, binding again while the port lies in 47080-47083, at most five times;
// fails with "no free loopback port for the capability gateway (address in use)" after that.
Result<Gateway> bind_capability_gateway(const GatewayBinder& bind = bind_loopback_listener);

// The launch's gateway: bound on the first read of its cell and kept for the whole launch.
struct GatewayCell {
  std::once_flag once;
  std::optional<Gateway> gateway;
};

// The cell's gateway, bound on first read. A failure is logged once to the desktop log of
// `data_dir` as "capability gateway not bound: {}" and the cell holds nothing for the rest of
// the launch.
const std::optional<Gateway>& gateway_port(GatewayCell& cell,
                                           const std::filesystem::path& data_dir);

// The descriptor the backend inherits: the gateway's listener, as descriptor `child_fd` of the
// child.
platform::InheritedFd gateway_inheritance(const Gateway& gateway, int child_fd);

// After the backend `pid` was created with `gateway_inheritance(gateway, child_fd)`: logs
// "capability gateway 127.0.0.1:{port} shared with the backend pid={pid}" and answers the
// payload's `gateway_socket` text, the descriptor number in decimal. When the listener is no
// longer usable it logs "capability gateway not shared with the backend: {}" and answers nothing.
std::optional<std::string> share_gateway_socket(const Gateway& gateway, int child_fd, pid_t pid,
                                                const std::filesystem::path& data_dir);

}  // namespace corvane::desktop

#pragma once
// Loopback TCP, all the network the shell itself speaks: connecting to 127.0.0.1 within a time
// limit, listening on a 127.0.0.1 port, and non-blocking sends and receives with a bounded wait
// for readiness. Sockets are close-on-exec; connected ones are non-blocking. Errors are
// `os_error` values. Thread-safe; each socket has one user at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "corvane/platform/unique_fd.h"

namespace corvane::platform {

// Why a connection was not made: `timed_out` when the handshake did not finish in time.
struct ConnectFailure {
  bool timed_out = false;
  Error error;
};
// Connects to 127.0.0.1:`port`, waiting at most `timeout` (rounded up to whole milliseconds)
// for the handshake; a time-out fails with ETIMEDOUT's text.
std::expected<UniqueFd, ConnectFailure> connect_loopback(std::uint16_t port,
                                                         Clock::Duration timeout);

// A listener on 127.0.0.1:`port` (0: the system picks). `reuse_address` lets the bind go over
// connections left in TIME_WAIT; a live listener still makes it fail.
struct ListenOptions {
  int backlog = 128;
  bool reuse_address = false;
};
Result<UniqueFd> listen_loopback(std::uint16_t port, ListenOptions options = {});

// The local port a socket is bound to, or nullopt (errno set).
std::optional<std::uint16_t> local_port(int fd);

// Waits until `fd` can be read (or written): true when ready, false when `timeout` passed.
Result<bool> wait_readable(int fd, Clock::Duration timeout);
Result<bool> wait_writable(int fd, Clock::Duration timeout);

// One send or receive without waiting: the bytes moved (0 from `receive_now` at end of
// stream), or nullopt when the socket would block. Interrupted calls are retried; a send to a
// closed peer fails instead of raising SIGPIPE.
Result<std::optional<std::size_t>> send_now(int fd, std::string_view bytes);
Result<std::optional<std::size_t>> receive_now(int fd, std::span<char> buffer);

}  // namespace corvane::platform

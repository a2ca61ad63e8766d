#include "corvane/platform/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "corvane/platform/os_error.h"

namespace corvane::platform {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go in network byte order: 8080 is 0x1F90 and must be stored as the bytes 1F
  // 90.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Milliseconds for poll, rounded up so a short time-out never becomes "return at once".
int poll_millis(Clock::Duration d) {
  // A negative time-out must not reach poll, which would take it as "wait for ever".
  if (d <= Clock::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  // The clamp keeps the cast from overflowing: 30 days is 2,592,000,000 ms and becomes
  // 2,147,483,647, about 24.8 days.
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

Result<bool> wait_for(int fd, short events, Clock::Duration timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, poll_millis(timeout));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(os_error(errno));
    // Poll also counts an error or hang-up as an event, so true means the next call will not
    // block, not that it will succeed.
    return r > 0;
  }
}

std::unexpected<ConnectFailure> connect_failure(int errnum, bool timed_out = false) {
  return std::unexpected(ConnectFailure{timed_out, os_error(errnum)});
}

}  // namespace

std::expected<UniqueFd, ConnectFailure> connect_loopback(std::uint16_t port,
                                                         Clock::Duration timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return connect_failure(errno);
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return connect_failure(errno);
  auto ready = wait_for(fd.get(), POLLOUT, timeout);
  if (!ready) return std::unexpected(ConnectFailure{false, ready.error()});
  if (!*ready) return connect_failure(ETIMEDOUT, true);
  // A refused handshake makes the socket writable too; only SO_ERROR tells success (0) from
  // failure.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
    return connect_failure(errno);
  }
  if (so_error != 0) return connect_failure(so_error);
  return fd;
}

Result<UniqueFd> listen_loopback(std::uint16_t port, ListenOptions options) {
  // Unlike a connected socket, the listener is left blocking, so a plain accept on it waits.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error(errno));
  if (options.reuse_address) {
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const sockaddr_in addr = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(os_error(errno));
  }
  if (::listen(fd.get(), options.backlog) != 0) return fail(os_error(errno));
  return fd;
}

std::optional<std::uint16_t> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  // After listening on port 0, this is how the port the system picked is learnt.
  return ntohs(addr.sin_port);
}

Result<bool> wait_readable(int fd, Clock::Duration timeout) {
  return wait_for(fd, POLLIN, timeout);
}
Result<bool> wait_writable(int fd, Clock::Duration timeout) {
  return wait_for(fd, POLLOUT, timeout);
}

Result<std::optional<std::size_t>> send_now(int fd, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // The count may be less than bytes.size(); the caller must send the rest itself.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return fail(os_error(errno));
  }
}

Result<std::optional<std::size_t>> receive_now(int fd, std::span<char> buffer) {
  for (;;) {
    // An empty buffer also yields 0, which looks like end of stream, so pass room for at least one
    // byte.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return fail(os_error(errno));
  }
}

}  // namespace corvane::platform

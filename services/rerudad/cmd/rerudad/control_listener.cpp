/*
 * Opens an IPv4 TCP socket, binds it to the given address and starts listening. The descriptor
 * goes into a ControlListener right after creation, so a failed bind or listen closes it on
 * return. Failures carry the address, the step and the system's reason.
 */
#include "control_listener.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace rerudad::cmd {
namespace {

// Lowers the first letter so the text reads on after a colon: "Address already in use" becomes
// "address already in use".
std::string systemErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

void ControlListener::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

corvane::Result<ControlListener> listenControl(const config::AddrPort& address) {
  const std::string where = "listen tcp " + address.Text();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return corvane::fail(fmt::format("{}: socket: {}", where, systemErrorText(errno)));
  ControlListener listener(fd);
  // A restarted connector must not wait out TIME_WAIT connections of the previous one.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port);
  // These bytes are copied unswapped, so they must already be in network order.
  std::memcpy(&sa.sin_addr, address.bytes.data(), 4);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is read here before the listener's destructor calls close, which may change it.
    return corvane::fail(fmt::format("{}: bind: {}", where, systemErrorText(errno)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return corvane::fail(fmt::format("{}: listen: {}", where, systemErrorText(errno)));
  }
  return listener;
}

}  // namespace rerudad::cmd

/*
 * Opens a listening IPv4 socket in one pass of system calls and hands the descriptor to the caller
 * with the port the kernel chose. Steps after socket creation share one failure path that closes
 * the descriptor.
 */
#include "corvane/testing/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvane::testing {

corvane::Result<LoopbackListener> listen_loopback(const char* ip, int backlog) {
  // The port stays zero, which makes bind pick one; getsockname later overwrites this same struct
  // with the result.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    return corvane::fail(std::string("listen: not an IPv4 address: ") + ip);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return corvane::fail(std::string("socket: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  std::string step;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    step = std::string("bind ") + ip + ":0";
  } else if (::listen(fd, backlog) != 0) {
    step = std::string("listen on ") + ip;
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    step = std::string("getsockname of ") + ip;
  }
  if (!step.empty()) {
    // close may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return corvane::fail(step + ": " + std::strerror(err));
  }
  return LoopbackListener{fd, ntohs(a.sin_port)};
}

}  // namespace corvane::testing

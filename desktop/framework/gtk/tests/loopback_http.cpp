/*
 * Answers HTTP requests one connection at a time from a fixed map of pages, on a background
 * thread. The constructor binds and listens before it starts that thread, so a client can connect
 * as soon as it returns. The thread and its callers share the list of requested paths, under mu_,
 * and the atomic stop flag, which the destructor sets before joining.
 */
#include "loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::framework::gtk::testing {

LoopbackHttp::LoopbackHttp(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, which getsockname() reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttp::~LoopbackHttp() {
  // An idle loop sees the flag within one 50 ms poll. The socket is closed after the join because
  // the thread polls it until then.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string LoopbackHttp::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttp::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

void LoopbackHttp::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head;
    char buf[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 2000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    // "GET /a HTTP/1.1" has its spaces at 3 and 6, which gives "/a". A line without two spaces
    // leaves the path empty.
    auto sp1 = head.find(' ');
    auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // Recorded before the reply goes out, so a client that has its answer finds its path in
      // requested().
      std::lock_guard lock(mu_);
      requested_.push_back(path);
    }
    auto it = pages_.find(path);
    std::string body = it == pages_.end() ? "not found" : it->second;
    std::string reply = std::string("HTTP/1.0 ") +
                        (it == pages_.end() ? "404 Not Found" : "200 OK") +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = ::write(fd, reply.data() + off, reply.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace corvane::framework::gtk::testing

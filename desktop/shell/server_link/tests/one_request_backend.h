/*
 * The port is open once the constructor returns, so a client may connect before the thread reaches
 * accept. That thread reads until the headers and the announced body are in, hands the text to the
 * future, and only then answers and closes. The destructor ends the listening socket and joins the
 * thread.
 */
#pragma once
// Test helper: a loopback HTTP backend that takes one request, keeps it whole (request line,
// headers and body) and answers it with a fixed status and JSON body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>
#include <thread>

namespace corvane::desktop {

class OneRequestBackend {
 public:
  explicit OneRequestBackend(std::string answer, int status = 200) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, so the system picks a free one, and getsockname
    // reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, status, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // With no connection the thread ends here and the request future never receives a value.
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        const auto head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
          const auto cl = got.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the line end. With the
          // blank line at 100 and a length of 20, reading goes on until 124 bytes are in.
          const std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head + 4 + want) break;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      request_.set_value(got);
      // No Content-Length is sent, so closing the connection is what marks the end of the body.
      const std::string out = "HTTP/1.0 " + std::to_string(status) +
                              " X\r\nContent-Type: application/json\r\n\r\n" + answer;
      (void)::write(c, out.data(), out.size());
      ::close(c);
    });
  }
  // On Linux, shutting down the listening socket wakes a thread still blocked in accept; without
  // that the join could wait forever.
  ~OneRequestBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // A promise gives out its future once, so this may be called only once for each backend.
  std::future<std::string> request() { return request_.get_future(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::promise<std::string> request_;
};

}  // namespace corvane::desktop

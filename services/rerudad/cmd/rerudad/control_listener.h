#pragma once
// The loopback TCP listener of the control API, opened by `run` before serving. Owns its
// descriptor (close-on-exec) and closes it when destroyed. Move-only; not thread-safe.

#include <utility>

#include "config/addr_port.h"
#include "corvane/common/error.h"

namespace rerudad::cmd {

class ControlListener {
 public:
  ControlListener() = default;
  explicit ControlListener(int fd) : fd_(fd) {}
  ControlListener(ControlListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ControlListener& operator=(ControlListener&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;
  ~ControlListener() { reset(); }

  int fd() const { return fd_; }
  // Gives the descriptor away; the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Fails with "listen tcp ADDR: bind: address already in use" and the like.
corvane::Result<ControlListener> listenControl(const config::AddrPort& address);

}  // namespace rerudad::cmd

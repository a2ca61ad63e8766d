#include "stop_signal.h"

#include "config/inherited_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace rerudad::cmd {
namespace {

// The handler may only write to a pipe; the watcher thread turns that into a stop request.
int signalPipe[2] = {-1, -1};
struct sigaction oldInt;
struct sigaction oldTerm;

void onSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

StopOnSignal::StopOnSignal() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Out of the numbers a parent may hand over, so no *_FD setting can name this pipe.
  signalPipe[0] = config::MoveAboveInherited(signalPipe[0]);
  signalPipe[1] = config::MoveAboveInherited(signalPipe[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  watcher_ = std::jthread([this](std::stop_token self) {
    std::stop_callback wake(self, [] {
      const char b = 0;
      [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &b, 1);
    });
    while (!self.stop_requested()) {
      pollfd p{signalPipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char b = 0;
      while (::read(signalPipe[0], &b, 1) == 1) {
        if (b == 1) source_.request_stop();
      }
    }
  });
}

StopOnSignal::~StopOnSignal() {
  if (signalPipe[0] < 0) return;
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

}  // namespace rerudad::cmd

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
int g_signal_pipe[2] = {-1, -1};
struct sigaction g_old_int;
struct sigaction g_old_term;

void on_signal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

StopOnSignal::StopOnSignal() {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Out of the numbers a parent may hand over, so no *_FD setting can name this pipe.
  g_signal_pipe[0] = config::MoveAboveInherited(g_signal_pipe[0]);
  g_signal_pipe[1] = config::MoveAboveInherited(g_signal_pipe[1]);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  watcher_ = std::jthread([this](std::stop_token self) {
    std::stop_callback wake(self, [] {
      const char b = 0;
      [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &b, 1);
    });
    while (!self.stop_requested()) {
      pollfd p{g_signal_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
      char b = 0;
      while (::read(g_signal_pipe[0], &b, 1) == 1) {
        if (b == 1) source_.request_stop();
      }
    }
  });
}

StopOnSignal::~StopOnSignal() {
  if (g_signal_pipe[0] < 0) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  ::close(g_signal_pipe[0]);
  ::close(g_signal_pipe[1]);
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
}

}  // namespace rerudad::cmd

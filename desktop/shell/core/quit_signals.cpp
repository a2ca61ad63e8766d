#include "corvane/shell/core/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "corvane/shell/core/app_tasks.h"

namespace corvane::desktop {
namespace {

// Signals that end the shell wake one thread that asks the app to quit. A handler writing to a
// pipe (rather than a blocked mask and sigwait) works even when a library starts threads of its
// own with every signal unblocked, as GTK's initialisation does; the GTK loop later puts its own
// handler in place. The pipe is the one process-wide thing a signal handler may reach.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void install_quit_handler() {
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void start_signal_thread(framework::App app) {
  if (quit_pipe[0] < 0) return;
  spawn_app_task(app, "quit signal watch", [app](std::stop_token stop) {
    // A zero byte, which no signal number is, wakes the read when the program stops.
    std::stop_callback wake(stop, [] {
      const char none = 0;
      (void)!::write(quit_pipe[1], &none, 1);
    });
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(quit_pipe[0], &byte, 1);
      if (n == 1 && byte == 0) return;
      if (n == 1) {
        const char* name = ::sigabbrev_np(static_cast<unsigned char>(byte));
        app.exit(0, fmt::format("signal SIG{}", name ? name : "?"));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  });
}

}  // namespace corvane::desktop

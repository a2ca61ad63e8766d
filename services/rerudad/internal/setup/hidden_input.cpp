/*
 * Reads one line from a terminal with echo switched off. ReadHiddenLine takes the current
 * settings, installs its signal handlers, clears ECHO, shows the prompt, reads byte by byte, and
 * puts settings and handlers back before returning. Signal handlers and the file-scope state
 * belong to the whole process, so only one read may run at a time.
 */
#include "setup/hidden_input.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace rerudad::setup {
namespace {

// The terminal state to put back when an interrupt ends the program mid-read, so the shell the
// operator returns to still echoes.
struct termios saved;
int savedFd = -1;

void restoreAndReraise(int sig) {
  if (savedFd >= 0) ::tcsetattr(savedFd, TCSANOW, &saved);
  // With the default action back, raising again ends the process by the signal itself, which its
  // parent can see.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

corvane::Result<std::string> ReadHiddenLine(int fd, const std::function<void()>& show_prompt) {
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) {
    return corvane::fail(std::string("reading the terminal: ") + std::strerror(errno));
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  saved = saved;
  savedFd = fd;
  auto old_int = std::signal(SIGINT, restoreAndReraise);
  auto old_term = std::signal(SIGTERM, restoreAndReraise);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    savedFd = -1;
    return corvane::fail(std::string("turning off echo: ") + std::strerror(errno));
  }
  // Comes after echo is off, so an answer typed at once is not shown.
  show_prompt();
  std::string line;
  bool got_any = false;
  int read_errno = 0;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept because the restoring calls below may overwrite errno.
      read_errno = errno;
      break;
    }
    if (n == 0) break;
    got_any = true;
    if (c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  std::signal(SIGINT, old_int);
  std::signal(SIGTERM, old_term);
  savedFd = -1;
  if (read_errno != 0) {
    return corvane::fail(std::string("reading the terminal: ") + std::strerror(read_errno));
  }
  // Enter alone returns an empty line; only end of input before the first byte is an error.
  if (!got_any) return corvane::fail("no answer");
  return line;
}

}  // namespace rerudad::setup

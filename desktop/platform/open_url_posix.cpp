/*
 * Starts the opener as a detached grandchild and still learns whether its exec worked. The program
 * is looked up and argv built first; then a middle process forks the opener and exits, and the
 * parent reaps it. A close-on-exec pipe carries the opener's errno back, so shell_open_url returns
 * only after the exec has succeeded or failed.
 */
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "corvane/platform/open_url.h"
#include "corvane/platform/os_error.h"
#include "corvane/platform/process.h"

extern char** environ;

namespace corvane::platform {
namespace {

std::optional<std::filesystem::path> find_in_path(const std::filesystem::path& program) {
  // A program with a slash is used unchecked; if it is missing, the exec reports that.
  if (program.native().find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry traditionally means the current directory; it is skipped here.
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Result<void> shell_open_url(std::string_view url, const UrlOpener& opener) {
  if (url.find('\0') != std::string_view::npos ||
      opener.program.native().find('\0') != std::string::npos) {
    return fail("a NUL inside a path or argument");
  }
  auto program = find_in_path(opener.program);
  if (!program) return fail("no " + opener.program.string() + " in PATH");
  std::string prog = program->string();
  std::string arg(url);
  // Everything exec needs is built before the fork: in the child of a threaded process, allocating
  // could deadlock on a lock another thread held.
  char* argv[] = {prog.data(), arg.data(), nullptr};
  char** envp = environ;

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
  // All signals are blocked across the fork so that no handler of the shell runs in the child
  // before the dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pid_t mid;
  int fork_errno = 0;
  {
    std::lock_guard<std::mutex> lock(spawn_lock());
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    mid = ::fork();
    if (mid == 0) {
      // The opener is detached through a second fork: the shell never waits for it, and the
      // short-lived middle process is reaped at once so no zombie is left.
      const pid_t opener_pid = ::fork();
      if (opener_pid != 0) ::_exit(opener_pid < 0 ? 127 : 0);
      ::close(err_pipe[0]);
      struct sigaction sa;
      ::memset(&sa, 0, sizeof sa);
      sa.sa_handler = SIG_DFL;
      // Exec resets handlers but keeps ignored signals ignored, so each one is set to its default
      // here.
      for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &sa, nullptr);
      ::setsid();
      // Only the standard streams reach the browser.
      ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
      // The signal mask survives exec; without this the opener would start with its signals
      // blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv, envp);
      const int e = errno;
      (void)!::write(err_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    // Saved at once, since the calls that follow may change errno.
    fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ::close(err_pipe[1]);
  if (mid < 0) {
    ::close(err_pipe[0]);
    return fail(os_error(fork_errno));
  }
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // A successful exec closes the last write end and the read returns 0; a failed one delivers a
  // whole int. This relies on the parent having closed its own write end.
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("the opener could not be started");
  if (n == sizeof exec_errno) return fail(os_error(exec_errno));
  return {};
}

}  // namespace corvane::platform

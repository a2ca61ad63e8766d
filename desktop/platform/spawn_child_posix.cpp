// The forked side of a spawn. Everything here runs between fork() and exec() (or in the keeper,
// which never execs), so it uses only async-signal-safe system calls and no allocation.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "corvane/platform/spawn_plan_posix.h"

namespace corvane::platform::detail {
namespace {

void report(int fd, std::int32_t kind, std::int32_t value) {
  const ChildReport msg{kind, value};
  ssize_t n;
  do {
    n = ::write(fd, &msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
}

[[noreturn]] void fail_child(int report_fd, int err) {
  report(report_fd, kReportFailed, err);
  ::_exit(127);
}

void close_range_or_loop(unsigned lo, unsigned hi, int max_fd) {
  if (lo > hi) return;
  if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
  const unsigned last = hi < static_cast<unsigned>(max_fd) ? hi : static_cast<unsigned>(max_fd);
  for (unsigned fd = lo; fd <= last; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from `from` on except those in keep[0..n), which is sorted here.
void close_all_except(int from, int* keep, int n, int max_fd) {
  for (int i = 1; i < n; ++i) {
    const int v = keep[i];
    int j = i - 1;
    while (j >= 0 && keep[j] > v) {
      keep[j + 1] = keep[j];
      --j;
    }
    keep[j + 1] = v;
  }
  unsigned next = static_cast<unsigned>(from);
  for (int i = 0; i < n; ++i) {
    if (keep[i] < from) continue;
    const auto k = static_cast<unsigned>(keep[i]);
    if (k > next) close_range_or_loop(next, k - 1, max_fd);
    if (k + 1 > next) next = k + 1;
  }
  close_range_or_loop(next, UINT_MAX, max_fd);
}

// Handlers and ignored signals of the shell must not reach the child (an ignored SIGCHLD would
// even stop the keeper from seeing its children end).
void reset_signals(bool unblock) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &sa, nullptr);  // KILL/STOP just fail
  if (!unblock) return;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The program's side: descriptors into place, then wait at the gate, then exec.
[[noreturn]] void exec_program(const SpawnPlan& plan, pid_t keeper) {
  const int rep = plan.report_fd;
  if (keeper > 0) {
    // The keeper forks from its only thread, so this fires exactly when the keeper dies.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(rep, errno);
    if (::getppid() != keeper) ::_exit(127);
  } else if (::setpgid(0, 0) != 0) {
    fail_child(rep, errno);
  }

  // Lift every source, the gate and the report pipe above all target numbers first, so that
  // placing one mapping can never overwrite the source of another.
  int base = 3;
  for (int i = 0; i < plan.mapping_count; ++i) {
    if (plan.targets[i] >= base) base = plan.targets[i] + 1;
    if (plan.sources[i] >= base) base = plan.sources[i] + 1;
  }
  if (plan.gate_fd >= base) base = plan.gate_fd + 1;
  if (rep >= base) base = rep + 1;
  const int gate = ::fcntl(plan.gate_fd, F_DUPFD_CLOEXEC, base);
  if (gate < 0) fail_child(rep, errno);
  const int rep2 = ::fcntl(rep, F_DUPFD_CLOEXEC, base);
  if (rep2 < 0) fail_child(rep, errno);
  int* lifted = plan.scratch;
  for (int i = 0; i < plan.mapping_count; ++i) {
    lifted[i] = ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, base);
    if (lifted[i] < 0) fail_child(rep2, errno);
  }
  for (int i = 0; i < plan.mapping_count; ++i) {
    // dup2 leaves the new descriptor without close-on-exec: exactly the listed ones survive.
    if (::dup2(lifted[i], plan.targets[i]) < 0) fail_child(rep2, errno);
  }
  int* keep = plan.scratch;  // the lifted copies are close-on-exec; reuse the space
  int n = 0;
  for (int i = 0; i < plan.mapping_count; ++i) keep[n++] = plan.targets[i];
  keep[n++] = gate;
  keep[n++] = rep2;
  close_all_except(0, keep, n, plan.max_fd);

  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_child(rep2, errno);
  reset_signals(true);
  report(rep2, kReportReady, static_cast<std::int32_t>(::getpid()));

  char byte = 0;
  ssize_t got;
  do {
    got = ::read(gate, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || byte != kGateOpen) ::_exit(127);  // the spawner gave up on us
  ::close(gate);

  ::execve(plan.program, plan.argv, plan.envp);
  fail_child(rep2, errno);
}

// Reads the parent pid from /proc/PID/stat; -1 when the process is gone.
pid_t parent_of(const char* pid_text) {
  char path[64] = "/proc/";
  std::size_t len = 6;
  for (const char* p = pid_text; *p != '\0' && len < sizeof path - 6; ++p) path[len++] = *p;
  std::memcpy(path + len, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The command name may hold blanks and ')': the fields resume after the last ')'.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr || close_paren[1] == '\0' || close_paren[2] == '\0') return -1;
  const char* p = close_paren + 3;  // ") S "
  while (*p == ' ') ++p;
  pid_t ppid = 0;
  while (*p >= '0' && *p <= '9') ppid = ppid * 10 + (*p++ - '0');
  return ppid;
}

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// SIGKILLs every process whose parent is `self`; answers how many were found. Each is an
// unreaped child of ours, so its pid cannot have been reused under us.
int kill_children(pid_t self) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      pid_t pid = 0;
      bool numeric = true;
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*p - '0');
      }
      if (!numeric || parent_of(name) != self) continue;
      ::kill(pid, SIGKILL);
      ++found;
    }
  }
  ::close(dir);
  return found;
}

// Reaps every ended child; records the program's status. Answers false when no child is left.
bool reap(pid_t program, int* program_status, bool* program_done) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) {
      if (r == program) {
        *program_status = status;
        *program_done = true;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return !(r < 0 && errno == ECHILD);
  }
}

// Kills the keeper's descendants level by level: each killed process's children are re-parented
// to the keeper (a subreaper) and die in the next round, until the keeper has no child left.
void end_tree(pid_t self, pid_t program, int* program_status, bool* program_done) {
  const struct timespec pause = {0, 2'000'000};
  for (int round = 0; round < 10'000; ++round) {
    kill_children(self);
    if (!reap(program, program_status, program_done)) return;
    ::nanosleep(&pause, nullptr);
  }
}

// Ends the keeper the way the program ended, so the spawner reads the program's own status.
[[noreturn]] void mirror(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  const struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  ::sigaction(sig, &sa, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

[[noreturn]] void run_keeper(const SpawnPlan& plan) {
  // All signals arrive blocked (the spawner blocks them around fork); they stay blocked here
  // and are read from a signalfd.
  reset_signals(false);
  ::setpgid(0, 0);  // out of the shell's group: a terminal's ^C reaches the shell, not us
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_child(plan.report_fd, errno);
  ::prctl(PR_SET_NAME, "corvane-keeper");  // so that ps tells it from the shell
  const pid_t self = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) fail_child(plan.report_fd, errno);
  if (program == 0) exec_program(plan, self);

  int keep = plan.lifeline_fd;
  close_all_except(0, &keep, 1, plan.max_fd);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGHUP);
  const int sfd = ::signalfd(-1, &wanted, SFD_CLOEXEC);

  int program_status = SIGKILL;  // as if killed, should the status never be seen
  bool program_done = false;
  for (;;) {
    struct pollfd fds[2] = {{plan.lifeline_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
    const int ready = ::poll(fds, sfd >= 0 ? 2 : 1, sfd >= 0 ? -1 : 50);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // the shell's end closed: the job is gone
    bool end = false;
    if (sfd >= 0 && (fds[1].revents & POLLIN) != 0) {
      struct signalfd_siginfo info;
      if (::read(sfd, &info, sizeof info) == sizeof info && info.ssi_signo != SIGCHLD) end = true;
    }
    reap(program, &program_status, &program_done);
    if (end || program_done) break;
  }
  end_tree(self, program, &program_status, &program_done);
  mirror(program_status);
}

}  // namespace

void run_forked_child(const SpawnPlan& plan) {
  if (plan.lifeline_fd >= 0) run_keeper(plan);
  exec_program(plan, 0);
}

}  // namespace corvane::platform::detail

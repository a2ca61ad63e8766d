/*
 * Starts a child process in two steps, then waits for it or ends it through a pidfd.
 * create_process() checks the request, builds what the child needs, forks and reads a first report
 * over a pipe, while the child stops at a gate socket. release() sends the byte that opens the
 * gate and reads the pipe again, where end-of-file means that exec succeeded. Dropping a pending
 * process closes the gate instead. With a job, the forked process is a keeper that parents the
 * program, so the pidfd and exit status are the keeper's. try_wait() and terminate() share a mutex
 * and the stored status.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "corvane/platform/job.h"
#include "corvane/platform/os_error.h"
#include "corvane/platform/pipe.h"
#include "corvane/platform/process.h"
#include "corvane/platform/spawn_plan_posix.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace corvane::platform {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Refuses requests that would reach the child altered: a NUL would cut a C string short, and a
// variable named A=B with value C would read back as A holding B=C.
Result<void> validate(const SpawnRequest& r) {
  if (r.program.empty()) return fail("no program to start");
  if (has_nul(r.program.native())) return fail("a NUL inside a path or argument");
  for (const auto& a : r.args) {
    if (has_nul(a)) return fail("a NUL inside a path or argument");
  }
  if (r.cwd && has_nul(r.cwd->native())) return fail("a NUL inside a path or argument");
  if (r.output_file && has_nul(r.output_file->native())) {
    return fail("a NUL inside a path or argument");
  }
  for (const auto& e : r.env) {
    if (e.name.empty() || e.name.find('=') != std::string::npos || has_nul(e.name) ||
        has_nul(e.value)) {
      return fail("an environment entry Windows cannot hold");
    }
  }
  if (r.stdio.in < 0) return fail("a null handle");
  if (!r.output_file && (r.stdio.out < 0 || r.stdio.err < 0)) return fail("a null handle");
  // The standard streams claim 0, 1 and 2 in advance, so an extra descriptor aimed at 1 fails just
  // like two aimed at 5: the later dup2 would replace the earlier one.
  std::set<int> taken = {0, 1, 2};
  for (const auto& x : r.extra_fds) {
    if (x.fd < 0 || x.child_fd < 0) return fail("a null handle");
    if (!taken.insert(x.child_fd).second) {
      return fail(fmt::format("two inherited handles at descriptor {}", x.child_fd));
    }
  }
  return {};
}

// Every source must be open here; otherwise the child would fail with a less clear text.
Result<void> check_open(int fd) {
  if (::fcntl(fd, F_GETFD) < 0) return fail(os_error(errno));
  return {};
}

int fd_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < 1'048'576) {
    return static_cast<int>(rl.rlim_cur);
  }
  return 65536;
}

// Collects one fixed-size report across short reads. A pipe that closes before the last byte is
// not an error here but sets eof, because its meaning depends on the caller: failure in
// create_process(), success in release().
Result<detail::ChildReport> read_report(int fd, bool* eof) {
  detail::ChildReport msg{};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&msg);
  while (got < sizeof msg) {
    const ssize_t n = ::read(fd, bytes + got, sizeof msg - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  *eof = got < sizeof msg;
  return msg;
}

ExitStatus from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  // waitid is asked for WEXITED alone, so a child that did not exit by itself was ended by the
  // signal in si_status.
  return ExitStatus{0, info.si_status};
}

}  // namespace

std::string describe(const ExitStatus& status) {
  return status.exited() ? fmt::format("exit code {}", status.code)
                         : fmt::format("signal {}", status.signal);
}

std::mutex& spawn_lock() {
  static std::mutex mu;
  return mu;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (!pidfd_.valid()) return fail("no process");
  std::lock_guard<std::mutex> lock(*mu_);
  if (status_) return status_;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                  WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  // With WNOHANG, waitid also returns 0 while the child is still running; the zeroed si_pid tells
  // that case apart.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = from_siginfo(info);
  return status_;
}

Result<ExitStatus> Process::wait() {
  // Block on the pidfd without the lock, so that other threads can poll or terminate
  // meanwhile; reap under it.
  for (;;) {
    auto st = try_wait();
    if (!st) return fail(st.error());
    if (*st) return **st;
    // The pidfd turns readable when the process ends; the next try_wait() reaps it or finds the
    // status another thread stored.
    struct pollfd p = {pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(os_error(errno));
  }
}

// Checks at least once, even with a zero timeout, and shortens the last sleep to the time left: a
// step of 50 ms and a timeout of 120 ms give checks at about 0, 50, 100 and 120 ms.
Result<std::optional<ExitStatus>> Process::wait_for(Clock& clock, Clock::Duration timeout,
                                                    Clock::Duration step) {
  const auto deadline = clock.now() + timeout;
  for (;;) {
    auto st = try_wait();
    if (!st || *st) return st;
    const auto now = clock.now();
    if (now >= deadline) return std::optional<ExitStatus>();
    clock.sleep_for(std::min<Clock::Duration>(step, deadline - now));
  }
}

// Only sends the signal; the caller still has to wait for the end. Holding the lock keeps
// try_wait() from reaping in between, and a process that has already ended counts as success.
Result<void> Process::terminate() {
  if (!pidfd_.valid()) return fail("no process");
  std::lock_guard<std::mutex> lock(*mu_);
  if (status_) return {};
  // A keeper ends the program's whole tree on SIGTERM; a plain child is killed outright.
  if (pidfd_send_signal(pidfd_.get(), kept_ ? SIGTERM : SIGKILL) != 0 && errno != ESRCH) {
    return fail(os_error(errno));
  }
  return {};
}

PendingProcess& PendingProcess::operator=(PendingProcess&& other) noexcept {
  if (this != &other) {
    abandon();
    process_ = std::move(other.process_);
    gate_ = std::move(other.gate_);
    report_ = std::move(other.report_);
  }
  return *this;
}

PendingProcess::~PendingProcess() { abandon(); }

// Does nothing once release() has closed the gate; otherwise it blocks until the child is reaped,
// so no zombie stays behind.
void PendingProcess::abandon() {
  if (!gate_.valid()) return;
  // Closing the gate unopened makes the child exit without running its program.
  gate_.reset();
  report_.reset();
  if (process_.valid()) (void)process_.wait();
}

Result<Process> PendingProcess::release() {
  if (!gate_.valid()) return fail("the process was already released");
  const char open = detail::kGateOpen;
  ssize_t n;
  do {
    n = ::send(gate_.get(), &open, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int send_errno = errno;
  // The byte already sent stays readable for the child after this end closes.
  gate_.reset();
  bool eof = false;
  auto msg = read_report(report_.get(), &eof);
  report_.reset();
  if (n != 1) {
    (void)process_.wait();
    return fail(os_error(send_errno));
  }
  if (!msg) {
    (void)process_.wait();
    return fail(msg.error());
  }
  // A failed exec writes a second report; a successful one closes the close-on-exec report
  // descriptor without writing, which leaves eof set.
  if (!eof && msg->kind == detail::kReportFailed) {
    (void)process_.wait();  // it exits 127 at once
    return fail(os_error(msg->value));
  }
  return std::move(process_);
}

Result<PendingProcess> create_process(const SpawnRequest& request) {
  if (auto ok = validate(request); !ok) return fail(ok.error());

  UniqueFd output;
  StdStreams stdio = request.stdio;
  if (request.output_file) {
    auto f = open_append_file(*request.output_file);
    if (!f) return fail(f.error());
    output = std::move(*f);
    stdio.out = output.get();
    stdio.err = output.get();
  }
  std::vector<int> sources = {stdio.in, stdio.out, stdio.err};
  std::vector<int> targets = {0, 1, 2};
  for (const auto& x : request.extra_fds) {
    sources.push_back(x.fd);
    targets.push_back(x.child_fd);
  }
  for (int fd : sources) {
    if (auto ok = check_open(fd); !ok) return fail(ok.error());
  }
  // Room for the child, which may not allocate: it first holds the lifted sources, then the
  // descriptors to keep, which are the targets plus the gate and the report pipe. One extra
  // descriptor makes 4 mappings and 6 slots.
  std::vector<int> scratch(sources.size() + 2);

  // execve resolves a relative program against the child's working directory, which may differ.
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::absolute(request.program, ec);
  if (ec) return fail(os_error(ec.value()));
  std::vector<std::string> arg_storage;
  arg_storage.push_back(program.string());
  arg_storage.insert(arg_storage.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  // Pointers are taken only after arg_storage has stopped growing, since a reallocation would move
  // the strings they point into.
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& e : request.env) env_storage.push_back(e.name + "=" + e.value);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);
  // A socket, so that opening the gate of a child that died cannot raise SIGPIPE here.
  int gate_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate_fds) != 0) {
    return fail(os_error(errno));
  }
  UniqueFd gate_child(gate_fds[0]);
  UniqueFd gate_parent(gate_fds[1]);

  detail::SpawnPlan plan;
  plan.program = arg_storage[0].c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = request.cwd ? request.cwd->c_str() : nullptr;
  plan.sources = sources.data();
  plan.targets = targets.data();
  plan.mapping_count = static_cast<int>(sources.size());
  plan.scratch = scratch.data();
  plan.gate_fd = gate_child.get();
  plan.report_fd = report_write.get();
  plan.lifeline_fd = request.job ? request.job->lifeline_fd() : -1;
  plan.max_fd = fd_limit();

  // Signals stay blocked across fork so no handler of the shell runs in the child.
  sigset_t all, old;
  sigfillset(&all);
  pid_t pid;
  int fork_errno = 0;
  {
    std::lock_guard<std::mutex> lock(spawn_lock());
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::fork();
    if (pid == 0) detail::run_forked_child(plan);
    fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (pid < 0) return fail(os_error(fork_errno));

  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(os_error(e));
  }
  // The parent's copy of the write end must go before reading, or a child that died early would
  // never show as end-of-file.
  report_write.reset();
  gate_child.reset();
  output.reset();

  Process process(pid, std::move(pidfd), request.job != nullptr);
  bool eof = false;
  auto msg = read_report(report_read.get(), &eof);
  if (!msg || eof || msg->kind != detail::kReportReady) {
    (void)process.wait();
    if (!msg) return fail(msg.error());
    if (eof) return fail("the child ended before it could start");
    return fail(os_error(msg->value));
  }
  // With a keeper, the forked pid is not the program's own, which the report carries; the pidfd
  // still refers to the keeper.
  process.pid_ = static_cast<pid_t>(msg->value);
  PendingProcess pending(std::move(process), std::move(gate_parent), std::move(report_read));
  if (request.job) {
    UniqueFd member(::fcntl(pending.process_.pidfd(), F_DUPFD_CLOEXEC, 3));
    if (!member) return fail(os_error(errno));  // the pending child is ended unreleased
    request.job->add_member(std::move(member));
  }
  return pending;
}

// Opens the gate at once. Call create_process() directly when something must happen while the
// child exists but its program has not started.
Result<Process> spawn(const SpawnRequest& request) {
  auto pending = create_process(request);
  if (!pending) return fail(pending.error());
  return pending->release();
}

}  // namespace corvane::platform

/*
 * Keeps a job as a pipe plus a list of pidfds. Closing the pipe's write end ends members without
 * consulting the list, while terminate() signals each listed pidfd and returns.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "corvane/platform/job.h"
#include "corvane/platform/os_error.h"

namespace corvane::platform {
namespace {

// A pidfd polls as readable once its process has ended; the zero time-out makes this a check that
// never waits.
bool has_ended(int pidfd) {
  struct pollfd p = {pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

Result<std::shared_ptr<Job>> Job::create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  return std::shared_ptr<Job>(new Job(UniqueFd(fds[0]), UniqueFd(fds[1])));
}

Job::~Job() {
  // Closing the write end is the kill: every keeper reads end-of-file on its lifeline.
  lifeline_write_.reset();
}

void Job::add_member(UniqueFd keeper_pidfd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Pruning here closes the pidfds of ended members, so a long-lived job does not gather one
  // descriptor per child.
  std::erase_if(members_, [](const UniqueFd& fd) { return has_ended(fd.get()); });
  members_.push_back(std::move(keeper_pidfd));
}

void Job::terminate() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& fd : members_) {
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGTERM, nullptr, 0);
  }
}

std::shared_ptr<Job> kill_on_close_job() {
  auto job = Job::create();
  return job ? *job : nullptr;
}

}  // namespace corvane::platform

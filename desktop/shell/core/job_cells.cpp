#include "corvane/shell/core/job_cells.h"

#include <utility>

namespace corvane::desktop {

std::shared_ptr<platform::Job> JobCell::get() {
  std::lock_guard lock(mu_);
  if (!job_) job_ = platform::kill_on_close_job();
  return *job_;
}

void JobCell::set(std::shared_ptr<platform::Job> job) {
  std::optional<std::shared_ptr<platform::Job>> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(job_, std::move(job));
  }
  // The old job (and so its trees) ends here, outside the lock.
}

}  // namespace corvane::desktop

#include "corvane/shell/core/job_cells.h"

#include <mutex>
#include <optional>
#include <utility>

namespace corvane::desktop {
namespace {

using platform::Job;

struct JobCell {
  std::mutex mu;
  std::optional<std::shared_ptr<Job>> job;  // empty: not filled yet; null inside: creation failed

  std::shared_ptr<Job> get() {
    std::lock_guard<std::mutex> lock(mu);
    if (!job) job = platform::kill_on_close_job();
    return *job;
  }
  void set(std::optional<std::shared_ptr<Job>> j) {
    std::optional<std::shared_ptr<Job>> old;
    {
      std::lock_guard<std::mutex> lock(mu);
      old = std::exchange(job, std::move(j));
    }
    // The old job (and so its trees) ends here, outside the lock.
  }
};

JobCell& backend_cell() {
  static JobCell cell;
  return cell;
}
JobCell& connector_cell() {
  static JobCell cell;
  return cell;
}

}  // namespace

std::shared_ptr<Job> backend_job() { return backend_cell().get(); }
std::shared_ptr<Job> connector_job() { return connector_cell().get(); }

void set_backend_job_for_testing(std::shared_ptr<Job> job) { backend_cell().set(std::move(job)); }
void set_connector_job_for_testing(std::shared_ptr<Job> job) {
  connector_cell().set(std::move(job));
}
void reset_job_cells_for_testing() {
  backend_cell().set(std::nullopt);
  connector_cell().set(std::nullopt);
}

}  // namespace corvane::desktop

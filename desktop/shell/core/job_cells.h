#pragma once
// A kill-on-close job cell: the local backend's process tree and the connector's each live in
// one, owned by the shell's runtime (backend_state.h). A cell is filled on first use by
// `platform::kill_on_close_job()` and holds null when creation failed; a test may put its own
// job in first. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>

#include "corvane/platform/job.h"

namespace corvane::desktop {

class JobCell {
 public:
  // The cell's job, made on first use; null when it could not be made.
  std::shared_ptr<platform::Job> get();
  // Puts `job` (null for "creation failed") in the cell; the old job ends outside the lock.
  void set(std::shared_ptr<platform::Job> job);

 private:
  std::mutex mu_;
  std::optional<std::shared_ptr<platform::Job>> job_;  // empty: not filled yet
};

}  // namespace corvane::desktop

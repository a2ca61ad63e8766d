#pragma once
// The shell's two kill-on-close jobs: the local backend's process tree and the connector's.
// Each cell is filled once, on first use, by `platform::kill_on_close_job()`, and holds null
// when creation failed. Tests may replace them. Thread-safe.

#include <memory>

#include "corvane/platform/job.h"

namespace corvane::desktop {

std::shared_ptr<platform::Job> backend_job();
std::shared_ptr<platform::Job> connector_job();

// Tests: put `job` (null for "creation failed") in a cell, or empty both cells so that the next
// use fills them again.
void set_backend_job_for_testing(std::shared_ptr<platform::Job> job);
void set_connector_job_for_testing(std::shared_ptr<platform::Job> job);
void reset_job_cells_for_testing();

}  // namespace corvane::desktop

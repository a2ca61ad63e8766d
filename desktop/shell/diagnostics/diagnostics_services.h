#pragma once
// What the shell core needs of diagnostics: the machine hash for the backend's environment,
// the adoption of the backend's install id after a full start (followed by a delivery of a
// pending report), and the start-up failure report, built, stored and sent on a thread of its
// own. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane/common/task_runner.h"
#include "corvane/log_redaction/redact.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/diagnostics/machine_hash.h"
#include "corvane/shell/diagnostics/startup_report_request.h"

namespace corvane::desktop {

// The display form of a version ("0.2.31-4" gives "0.2.31d4"): the redactor's.
using log_redaction::version_label;

// The machine hash (64 lower-case hex characters) from /etc/machine-id, computed by the first
// read of `cell` (the shell runtime's) and kept; nullopt when the id cannot be read. In a test
// launch (CORVANE_DESKTOP_PORT set) CORVANE_DESKTOP_TEST_MACHINE_ID_FILE names the file instead.
std::optional<std::string> machine_hash(MachineHashCell& cell, const platform::EnvLookup& env);

// Adopts the install id of a status answer's body (nullopt: no 200 answer), then sends or keeps
// a start-up report that an earlier launch left pending.
void adopt_backend_install_id(const std::filesystem::path& data_dir,
                              const std::optional<std::string>& status_body,
                              const std::optional<std::string>& provisioner_base_url);

// Builds, stores and sends the report on a task of `tasks`; the caller does not wait. A runner
// that is stopping refuses it, and the refusal goes to the desktop log.
void spawn_startup_report(TaskRunner& tasks, StartupReportRequest request);

}  // namespace corvane::desktop

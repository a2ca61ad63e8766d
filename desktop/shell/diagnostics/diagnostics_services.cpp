/*
 * Joins the diagnostics parts to their real surroundings: the process environment, the system
 * clock, the desktop log and the network post. The functions hold no state of their own; the
 * caller passes in the hash cell, the data directory and the task runner.
 */
#include "corvane/shell/diagnostics/diagnostics_services.h"

#include "corvane/shell/core/desktop_log.h"
#include "corvane/shell/diagnostics/install_id.h"
#include "corvane/shell/diagnostics/machine_hash.h"
#include "corvane/shell/diagnostics/report_delivery.h"
#include "corvane/shell/diagnostics/report_post.h"
#include "corvane/shell/diagnostics/startup_report.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

PostFn real_post() {
  return [](const std::string& url, const std::string& body, const std::string& install_id) {
    // The post options are read from the environment at each post, not when the function object is
    // made.
    return post_startup_report(url, body, install_id, post_options_from_env(platform::process_env));
  };
}

DeliveryLog desktop_log_of(const fs::path& data_dir) {
  // Captures a copy of the path, since the log function may outlive the caller's reference.
  return [data_dir](std::string_view line) { append_desktop_log(data_dir, line); };
}

}  // namespace

std::optional<std::string> machine_hash(MachineHashCell& cell, const platform::EnvLookup& env) {
  // The lambda runs only for the read that fills the cell; later calls ignore `env`.
  return cell.get([&]() -> std::optional<std::string> {
    fs::path path = "/etc/machine-id";
    if (env("CORVANE_DESKTOP_PORT")) {
      if (auto test_file = env("CORVANE_DESKTOP_TEST_MACHINE_ID_FILE")) path = *test_file;
    }
    return read_machine_guid(path);
  });
}

void adopt_backend_install_id(const fs::path& data_dir,
                              const std::optional<std::string>& status_body,
                              const std::optional<std::string>& provisioner_base_url) {
  (void)adopt_install_id_from_status(data_dir, status_body);
  // Runs whether or not an id was adopted, but after the attempt, so an id read from the file
  // during the send is already the backend's.
  send_startup_report(data_dir, provisioner_base_url, desktop_log_of(data_dir), real_post());
}

void spawn_startup_report(TaskRunner& tasks, StartupReportRequest request) {
  // Made before `request` is moved into the task; afterwards its data_dir could no longer be
  // relied on for logging a refusal.
  const DeliveryLog log = desktop_log_of(request.data_dir);
  auto spawned = tasks.spawn("start-up report", [request = std::move(request)](std::stop_token) {
    startup_report_thread(request, system_clock(), desktop_log_of(request.data_dir), real_post());
  });
  if (!spawned) log(spawned.error().message);
}

}  // namespace corvane::desktop

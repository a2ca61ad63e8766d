/*
 * Takes one failed start through building, storing and sending, in that order. The delivery is
 * given the data directory and not the report, so it sends what the pending file holds and depends
 * on the save before it.
 */
#include "corvane/shell/diagnostics/startup_report.h"

#include <fmt/format.h>

#include "corvane/shell/diagnostics/pending_report.h"
#include "corvane/shell/diagnostics/report_build.h"

namespace corvane::desktop {

void startup_report_thread(const StartupReportRequest& request, const Clock& clock,
                           const DeliveryLog& log, const PostFn& post) {
  // Taken first, so that reading and cleaning the logs does not delay the recorded time.
  const std::int64_t occurred_at = occurred_at_seconds(clock.wall_now());
  const StartupFailure failure{request.exit_text, request.seconds_since_launch, request.reason};
  const Report report =
      build_startup_report(request.data_dir, request.backend_log_offset, request.desktop_log_offset,
                           request.version, std::string(kReportOs), failure, occurred_at);
  if (auto saved = save_pending_report(request.data_dir, report); !saved) {
    log(fmt::format("startup failure report not written: {}", saved.error().message));
    return;
  }
  send_startup_report(request.data_dir, request.provisioner_base_url, log, post);
}

}  // namespace corvane::desktop

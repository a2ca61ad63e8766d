#pragma once
// The report thread of one failed start: builds the report, stores it as the pending report and
// makes one delivery attempt. A report that cannot be stored is logged and not sent.
// Thread-safe; several may run at once.

#include "corvane/common/clock.h"
#include "corvane/shell/diagnostics/report_delivery.h"
#include "corvane/shell/diagnostics/startup_report_request.h"

namespace corvane::desktop {

// `os` in every report this shell makes: the platform the report describes.
inline constexpr std::string_view kReportOs = "linux";

// `clock` gives `occurred_at`; `log` takes the failure to store and the delivery's outcome.
void startup_report_thread(const StartupReportRequest& request, const Clock& clock,
                           const DeliveryLog& log, const PostFn& post);

}  // namespace corvane::desktop

#pragma once
// The pending report, `startup-failure.json` in the data directory: at most one report waiting
// to be delivered, with the number of its failed sends. Every operation on the file holds
// `report_lock`, so the file always holds one whole report, the one stored last.
// Thread-safe.

#include <filesystem>
#include <mutex>

#include "corvane/common/error.h"
#include "corvane/shell/diagnostics/report_record.h"

namespace corvane::desktop {

inline constexpr std::string_view kPendingReportFile = "startup-failure.json";

// The one process-wide lock of the pending file.
std::mutex& report_lock();

// Writes `pending` through `startup-failure.json.partial` and a rename. The caller holds
// report_lock.
Result<void> write_pending_report(const std::filesystem::path& data_dir, const Pending& pending);

// Stores `report` with no failed sends, replacing whatever was pending; takes report_lock.
Result<void> save_pending_report(const std::filesystem::path& data_dir, const Report& report);

}  // namespace corvane::desktop

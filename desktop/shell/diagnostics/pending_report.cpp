/*
 * Writes the pending report file as a whole, under one process-wide mutex.
 */
#include "corvane/shell/diagnostics/pending_report.h"

#include "corvane/common/atomic_file.h"

namespace corvane::desktop {

std::mutex& report_lock() {
  static std::mutex mu;
  return mu;
}

Result<void> write_pending_report(const std::filesystem::path& data_dir, const Pending& pending) {
  return files::write_file_atomically(data_dir / kPendingReportFile, serialize_pending(pending),
                                      0600, ".partial");
}

Result<void> save_pending_report(const std::filesystem::path& data_dir, const Report& report) {
  // The mutex is not recursive, so code already holding report_lock must call write_pending_report
  // instead.
  std::lock_guard lock(report_lock());
  return write_pending_report(data_dir, Pending{0, report});
}

}  // namespace corvane::desktop

/*
 * Builds the start-up failure report from the failure and the tails of the two logs. Each tail is
 * read from a bounded window, decoded, filtered, redacted and cut to its limits; the finished
 * report is then shrunk until its serialized form fits the cap.
 */
#include "corvane/shell/diagnostics/report_build.h"

#include <cmath>
#include <fstream>

#include "corvane/common/utf8.h"
#include "corvane/log_redaction/excerpt.h"
#include "corvane/log_redaction/redact.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
namespace lr = log_redaction;

// Each invalid sequence becomes one U+FFFD: a lead byte and the continuation bytes that
// belong to it count as one sequence.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (auto d = utf8::decode_at(bytes, pos)) {
      out.append(bytes.substr(pos, d->length));
      pos += d->length;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    // The lead byte tells how long the sequence should have been; stray continuation bytes and
    // leads that are never valid count as 1. For E2 82 41, three bytes are expected but 41 is no
    // continuation, so two bytes become one U+FFFD and decoding resumes at 41.
    const std::size_t expected = lead >= 0xf5   ? 1
                                 : lead >= 0xf0 ? 4
                                 : lead >= 0xe0 ? 3
                                 : lead >= 0xc2 ? 2
                                                : 1;
    std::size_t n = 1;
    while (n < expected && pos + n < bytes.size() &&
           (static_cast<unsigned char>(bytes[pos + n]) & 0xc0) == 0x80) {
      ++n;
    }
    utf8::append(out, 0xfffd);
    pos += n;
  }
  return out;
}

}  // namespace

std::string read_log_tail(const fs::path& path, std::uint64_t start_offset, std::size_t max_lines,
                          std::size_t max_bytes, lr::RedactionWorkspace* workspace) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  const std::uint64_t length = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  // An offset past the end cannot belong to the present content, so the log is taken from its
  // beginning.
  if (start_offset > length) start_offset = 0;
  const std::uint64_t window_start = length >= kLogWindowBytes ? length - kLogWindowBytes : 0;
  const std::uint64_t from = std::max(start_offset, window_start);
  in.clear();
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  std::string text = decode_lossy(bytes);
  // True when the window, not the caller's offset, set the starting point. That point may fall
  // inside a line, so everything up to the first newline is dropped, and a window without a
  // newline yields nothing.
  const bool cut = window_start > start_offset;
  if (cut) {
    const auto nl = text.find('\n');
    if (nl == std::string::npos) return {};
    text.erase(0, nl + 1);
  }
  text = lr::drop_debug_records(text, !cut);
  // Limits the lines before redaction to spare it work. The byte limit waits until afterwards,
  // because redaction can change the length and an early cut could split a value it has to
  // recognise.
  text = lr::keep_last_lines(text, max_lines, std::string::npos);
  if (workspace != nullptr) {
    text.assign(lr::redact_log_text(text, *workspace));
  } else {
    text = lr::redact_log_text(text);
  }
  return lr::keep_last_lines(text, max_lines, max_bytes);
}

std::int64_t occurred_at_seconds(std::chrono::system_clock::time_point when) {
  // Rounds down, so half a second before the epoch gives -1, which is then raised to 0.
  const auto since = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return since < 0 ? 0 : since;
}

Report build_startup_report(const fs::path& data_dir, std::uint64_t backend_offset,
                            std::uint64_t desktop_offset, const std::string& app_version,
                            const std::string& os, const StartupFailure& failure,
                            std::int64_t occurred_at) {
  Report r;
  r.app_version = app_version;
  r.os = os;
  r.arch = "x86_64";
  r.reason = failure.reason;
  // One workspace for the report's three texts: each reuses the buffers of the one before.
  lr::RedactionWorkspace workspace;
  if (failure.exit_status) {
    r.exit_status = std::string(lr::redact_log_text(*failure.exit_status, workspace));
  }
  // Keeps two decimals: 2.3456 becomes 234.56, then 235, then 2.35.
  r.elapsed_s = std::round(failure.elapsed_seconds * 100.0) / 100.0;
  r.occurred_at = occurred_at;
  const fs::path logs = data_dir / "logs";
  r.backend_log = read_log_tail(logs / "backend.log", backend_offset, 200, 40000, &workspace);
  r.desktop_log = read_log_tail(logs / "desktop.log", desktop_offset, 100, 12000, &workspace);

  // Halves the longer log each round, the backend's on a tie: 40000 and 12000 bytes go to 20000,
  // then 10000, and then the desktop log goes to 6000. A single byte halves to 0, so the loop ends
  // with both logs empty at the latest, even if the other fields alone exceed the cap.
  while (serialize_report(r).size() > kReportCapBytes &&
         !(r.backend_log.empty() && r.desktop_log.empty())) {
    std::string& longer =
        r.backend_log.size() >= r.desktop_log.size() ? r.backend_log : r.desktop_log;
    longer = lr::keep_last_bytes(longer, longer.size() / 2);
  }
  return r;
}

}  // namespace corvane::desktop

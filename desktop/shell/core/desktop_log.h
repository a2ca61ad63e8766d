#pragma once
// The shell's own log, `<data dir>/logs/desktop.log`: one line per event, the wall-clock time in
// seconds since 1970 with three decimals, a blank, the message as the caller gave it, and a line
// feed. Each line is opened, appended in one write and closed, so it has reached the operating
// system when the call returns. A failure (no `logs` folder, a file that cannot be opened or
// written) drops the line silently; the `logs` folder is never created here.
//
// Thread-safety: any thread may log at any time; lines of concurrent callers never mix. The log
// takes only its own lock, which is never held while anything else is done.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/common/clock.h"

namespace corvane::desktop {

std::filesystem::path desktop_log_path(const std::filesystem::path& data_dir);

// "1700000000.123 message\n"; a time before 1970 is written as 0.000.
std::string format_desktop_log_line(std::chrono::system_clock::time_point when,
                                    std::string_view message);

void append_desktop_log(const std::filesystem::path& data_dir, std::string_view message);
// The same with the time taken from `clock.wall_now()`.
void append_desktop_log(const std::filesystem::path& data_dir, std::string_view message,
                        const Clock& clock);

// The size of desktop.log now (0 when the file is missing). Measured before the launch's first
// line, it is the offset where this launch's own lines begin (the shell context keeps it).
std::uint64_t desktop_log_start(const std::filesystem::path& data_dir);

}  // namespace corvane::desktop

/*
 * Turns a message into one timestamped line and appends it to desktop.log through a descriptor
 * opened just for that call. The short overload supplies the system clock and passes on to the
 * clocked one, which formats the line before it takes the process-wide lock. The start offset
 * comes from the file's size, read without that lock.
 */
#include "corvane/shell/core/desktop_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace corvane::desktop {
namespace {

// One appended write per line already keeps lines whole between processes; the lock also keeps
// them whole within this process when the kernel splits a long write.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::filesystem::path desktop_log_path(const std::filesystem::path& data_dir) {
  return data_dir / "logs" / "desktop.log";
}

std::string format_desktop_log_line(std::chrono::system_clock::time_point when,
                                    std::string_view message) {
  const auto since_epoch = when.time_since_epoch();
  double seconds = 0.0;
  if (since_epoch.count() > 0) seconds = std::chrono::duration<double>(since_epoch).count();
  return fmt::format("{:.3f} {}\n", seconds, message);
}

void append_desktop_log(const std::filesystem::path& data_dir, std::string_view message) {
  append_desktop_log(data_dir, message, system_clock());
}

void append_desktop_log(const std::filesystem::path& data_dir, std::string_view message,
                        const Clock& clock) {
  // With an empty directory the path would be the relative "logs/desktop.log", so the line could
  // land under the working directory.
  if (data_dir.empty()) return;
  const std::string line = format_desktop_log_line(clock.wall_now(), message);
  const auto path = desktop_log_path(data_dir);
  std::lock_guard lock(log_mutex());
  // O_APPEND puts a write at the file's current end even when another process has just made it
  // longer.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string_view rest(line);
  // A write may take only part of the line: if 25 of 40 bytes go out, the next round sends the
  // other 15.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::uint64_t desktop_log_start(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(desktop_log_path(data_dir), ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace corvane::desktop

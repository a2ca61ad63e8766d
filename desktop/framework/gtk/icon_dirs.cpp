/*
 * Builds the per-process name prefix for icon directories and clears out leftovers. The sweep
 * recovers a pid from each entry's name, consults the caller's predicate, checks type and owner,
 * then deletes.
 */
#include "corvane/framework/gtk/icon_dirs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace corvane::framework::gtk {
namespace {

constexpr std::string_view kStem = "corvane-icons-";
constexpr std::size_t kTail = 6;  // mkdtemp's XXXXXX

// The pid in "corvane-icons-<pid>-XXXXXX", or 0 when the name is not of that form.
pid_t pid_of(std::string_view name) {
  if (name.substr(0, kStem.size()) != kStem) return 0;
  name.remove_prefix(kStem.size());
  // Requires at least one digit, a dash and the six-character tail: "42-AbC123" has nine
  // characters, the dash at index 2, and leaves "42".
  if (name.size() < kTail + 2 || name[name.size() - kTail - 1] != '-') return 0;
  std::string_view digits = name.substr(0, name.size() - kTail - 1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Stopping early means stray characters, so "42x" is rejected, as are overflow and non-positive
  // numbers.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

}  // namespace

std::string icon_dir_prefix(pid_t pid) { return std::string(kStem) + std::to_string(pid) + "-"; }

void sweep_stale_icon_dirs(const std::filesystem::path& temp_dir, pid_t own_pid,
                           const std::function<bool(pid_t)>& alive) {
  std::error_code ec;
  std::filesystem::directory_iterator it(temp_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const pid_t pid = pid_of(it->path().filename().string());
    if (pid == 0 || (pid != own_pid && alive(pid))) continue;
    struct stat st {};
    // lstat describes a link itself, so a symlink to a directory fails the S_ISDIR test.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
  }
}

// Signal 0 delivers nothing; EPERM still proves the process exists.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace corvane::framework::gtk

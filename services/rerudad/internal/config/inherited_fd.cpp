/*
 * Takes over a descriptor handed down by the parent process and reads it to its end, within a size
 * limit and a time limit. The set of inherited descriptors is recorded once under a mutex; the
 * stricter read overload checks a number against such a set before passing it on, and
 * MoveAboveInherited uses the recorded one to keep the program's own descriptors out of that
 * range. Recording has to come before the program opens anything, or its own descriptors would
 * count as inherited.
 */
#include "config/inherited_fd.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "corvane/common/quote.h"
#include "logging/duration_text.h"

namespace rerudad::config {
namespace {

// One poll waits at most this long before the injected clock is asked again.
constexpr int kPollSliceMs = 50;

std::string systemErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Accepts digits only, so a sign or a blank is refused, and leaves `out` untouched on failure.
bool parseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens. For 18446744073709551615 the last step has v =
    // 1844674407370955161 and d = 5, and (UINT64_MAX - 5) / 10 is the same number, so it passes; a
    // last digit of 6 would not.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::mutex recordedMu;
std::optional<std::set<int>> recorded;  // set once by main, read at configuration

}  // namespace

std::set<int> openDescriptors() {
  std::set<int> out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    // Listing the directory needs a descriptor of its own, which shows up in the list and is gone
    // by the return, so it is left out.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      std::uint64_t n = 0;
      // The entries "." and ".." drop out here because they are not numbers.
      if (parseUnsigned(entry->d_name, n) && n >= 3 && n <= INT_MAX && static_cast<int>(n) != own)
        out.insert(static_cast<int>(n));
    }
    ::closedir(dir);
    return out;
  }
  // Without /proc, each number from 3 to 1023 is probed; F_GETFD fails for one that is not open.
  for (int fd = 3; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) out.insert(fd);
  }
  return out;
}

void RecordInheritedDescriptors() {
  std::lock_guard lock(recordedMu);
  // The first snapshot stays: a later one would include what the program has opened since.
  if (!recorded) recorded = openDescriptors();
}

std::optional<std::set<int>> recordedInheritedDescriptors() {
  std::lock_guard lock(recordedMu);
  return recorded;
}

int MoveAboveInherited(int fd) {
  const auto inherited = recordedInheritedDescriptors();
  int floor = 10;
  // With 3, 4 and 12 inherited the floor is 13; with only 3 it stays 10.
  if (inherited && !inherited->empty()) floor = std::max(floor, *inherited->rbegin() + 1);
  if (fd >= floor) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
  // The original is still open at this point, so the caller keeps a working descriptor. After a
  // successful move the old number is closed and only the answer may be used.
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

corvane::Result<std::string> ReadInheritedDescriptor(std::string_view name, std::string_view number,
                                                     const std::set<int>& inherited,
                                                     corvane::Clock& clock,
                                                     std::chrono::nanoseconds limit) {
  std::uint64_t n = 0;
  // Only a well-formed number in range is looked up in the set. "2" or "x" falls through, so the
  // other overload words the refusal.
  if (parseUnsigned(number, n) && n >= 3 && n <= static_cast<std::uint64_t>(INT_MAX) &&
      !inherited.contains(static_cast<int>(n))) {
    return corvane::fail(
        fmt::format("{}: descriptor {} was not inherited by this process", name, n));
  }
  return ReadInheritedDescriptor(name, number, clock, limit);
}

corvane::Result<std::string> ReadInheritedDescriptor(std::string_view name, std::string_view number,
                                                     corvane::Clock& clock,
                                                     std::chrono::nanoseconds limit) {
  std::uint64_t n = 0;
  // A number too large for 64 bits fails to parse and ends here; one that fits 64 bits but not an
  // int gets the next message.
  if (!parseUnsigned(number, n) || n < 3) {
    return corvane::fail(fmt::format(
        "{} must be the number of a descriptor this process inherited (3 or more), got {}", name,
        corvane::quoted_text(number)));
  }
  if (n > static_cast<std::uint64_t>(INT_MAX)) {
    return corvane::fail(fmt::format("{}: {} is not a descriptor", name, n));
  }
  const int fd = static_cast<int>(n);
  // A number that names nothing open is not closed: it may be reused by someone else later.
  if (::fcntl(fd, F_GETFD) < 0) {
    return corvane::fail(
        fmt::format("{}: reading descriptor {}: {}", name, n, systemErrorText(errno)));
  }
  // From here on the descriptor is owned, and each return closes it. The return value is built
  // before the destructor runs, so close cannot disturb the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const auto deadline = clock.now() + limit;
  std::string out;
  // One byte more than allowed, so that 4097 bytes can be told from exactly 4096.
  char buf[kMaxDescriptorBytes + 1];
  while (out.size() <= kMaxDescriptorBytes) {
    // Checked on every round, so a writer that trickles bytes is bounded as well.
    if (clock.now() >= deadline) {
      return corvane::fail(fmt::format("{}: descriptor {} was not closed by its writer within {}",
                                       name, n, logging::DurationText(limit)));
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollSliceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      return corvane::fail(
          fmt::format("{}: reading descriptor {}: {}", name, n, systemErrorText(errno)));
    }
    // Nothing arrived in this slice; going round again looks at the clock, which may have been
    // moved without waking poll.
    if (ready == 0) continue;
    // At least 1 while the loop runs (with 4096 bytes held it is 1), so a read of 0 can only mean
    // the end of the data.
    const std::size_t want = kMaxDescriptorBytes + 1 - out.size();
    const ssize_t got = ::read(fd, buf, want);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      return corvane::fail(
          fmt::format("{}: reading descriptor {}: {}", name, n, systemErrorText(errno)));
    }
    // Every writer has closed its end. A pipe closed without data gives an empty string, which is
    // a success here.
    if (got == 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return corvane::fail(
      fmt::format("{}: descriptor {} holds more than {} bytes", name, n, kMaxDescriptorBytes));
}

}  // namespace rerudad::config

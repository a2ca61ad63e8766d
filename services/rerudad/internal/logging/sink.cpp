/*
 * Each method holds its sink's mutex for the whole call, so a line that takes several `write`
 * calls still goes out unbroken.
 */
#include "logging/sink.h"

#include <unistd.h>
#include <cerrno>

namespace rerudad::logging {

void FdSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    // An interrupted call wrote nothing, so the same bytes go again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void MemorySink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace rerudad::logging

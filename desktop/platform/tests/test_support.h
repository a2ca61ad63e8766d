#pragma once
// Shared helpers of the platform tests: the helper program, reading a child's output and
// files, and the shared temporary directory and bounded wait.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "corvane/testing/eventually.h"
#include "corvane/testing/temp_dir.h"

namespace corvane::platform::testing {

inline const char* helper_path() { return PLATFORM_TEST_HELPER; }

using corvane::testing::eventually;
using corvane::testing::TempDir;

inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when no process (not even a zombie) has this pid.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace corvane::platform::testing

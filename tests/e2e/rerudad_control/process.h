#pragma once
// A child process for the end-to-end tests: the rerudad binary with an exact environment, its
// standard error collected in a file, stopped by a signal and waited for with a bound.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rerudad::e2e {

class Child {
 public:
  // Starts `argv` with exactly `env`; standard input is /dev/null, output and error go to
  // `log_path`.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& log_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends `sig` and waits up to `limit`; the exit code, or nullopt when it did not end in time
  // (it is then killed).
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until `path` holds `needle`, up to `limit`.
bool WaitForText(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds limit);

std::string ReadFile(const std::string& path);

}  // namespace rerudad::e2e

#pragma once
// Starts the Go yamux peer as a child process and reads its standard output. Used by the
// interoperability test and the benchmark; not thread-safe.

#include <string>
#include <vector>

namespace rerudad::yamux::testing {

class GoPeerProcess {
 public:
  // Starts `program` with `args`; its standard output is readable through read_line.
  GoPeerProcess(const std::string& program, const std::vector<std::string>& args);
  ~GoPeerProcess();  // kills the child if it still runs

  bool started() const { return pid_ > 0; }
  // The next output line without its newline; empty after `timeout_ms` or at end of output.
  std::string read_line(int timeout_ms);
  // Everything the child still writes, until it closes its output.
  std::string read_rest(int timeout_ms);
  // Waits for the child's exit; its exit code, or -1 when it was killed by a signal.
  int wait();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};

}  // namespace rerudad::yamux::testing

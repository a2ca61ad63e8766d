#pragma once
// Where log lines go. A sink takes one whole line (its line feed included) per call and writes it
// in one piece, so lines from different threads never interleave. `FdSink` writes to a file
// descriptor (standard error in the program); `MemorySink` keeps lines for tests. Write failures
// are dropped: a logger has nowhere to report them. Both are thread-safe.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rerudad::logging {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  std::mutex mu_;
  int fd_;
};

class MemorySink final : public Sink {
 public:
  void WriteLine(std::string_view line) override;
  // Everything written so far, lines joined as written.
  std::string Text() const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace rerudad::logging

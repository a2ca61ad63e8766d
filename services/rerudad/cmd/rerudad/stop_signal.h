#pragma once
// The stop context of `run`: requests stop on the first interrupt (Ctrl-C) or termination
// signal. While it lives the two signals are captured; destroying it restores their previous
// handling. Only one may exist at a time. Its token is safe to read from any thread.

#include <stop_token>
#include <thread>

namespace rerudad::cmd {

class StopOnSignal {
 public:
  StopOnSignal();
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread watcher_;
};

}  // namespace rerudad::cmd

#pragma once
// The events the run loop reports to the run-event callback, on the main thread.

#include <optional>
#include <string>

namespace corvane::framework {

struct RunEvent {
  enum class Kind {
    Ready,          // the loop runs; the setup callback has returned successfully
    ExitRequested,  // the app was asked to quit; the callback may prevent it
    Exit,           // the loop is ending; the last event
  };
  Kind kind = Kind::Ready;
  // ExitRequested: the code passed to App::exit, or nullopt when the last window closed.
  // Exit: the code the run call returns.
  std::optional<int> code;
  // ExitRequested and Exit: why the app is ending, in words for the log ("the Quit menu item",
  // "signal SIGTERM", the text given to App::exit).
  std::string reason;

  // ExitRequested only: keeps the loop running.
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

}  // namespace corvane::framework

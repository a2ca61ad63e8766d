#pragma once
// Runs a task on an event loop's thread and waits for it, for callers on other threads.
//
// `post` hands the task to the loop and answers whether the loop took it. The wait ends when the
// task has run, or when the loop destroys it unrun (a loop that ends drops its queue), so a
// caller never hangs on a loop that is gone. Thread-safe; never call it on the loop's own thread
// (the task would wait behind its caller).

#include <functional>

namespace corvane::framework {

// True once `fn` has run; false when `post` refused the task or the loop dropped it unrun.
bool post_and_wait(const std::function<bool(std::function<void()>)>& post,
                   const std::function<void()>& fn);

}  // namespace corvane::framework

/*
 * Both waits share one polling loop: holds_throughout runs eventually on the negated condition, so
 * its wait ends at the first failure.
 */
#include "corvane/testing/eventually.h"

namespace corvane::testing {

bool eventually(const std::function<bool()>& condition, Poll poll) {
  Clock& clock = poll.clock ? *poll.clock : system_clock();
  const auto deadline = clock.now() + poll.limit;
  while (clock.now() < deadline) {
    if (condition()) return true;
    clock.sleep_for(poll.every);
  }
  // With a limit of zero the loop is skipped and this is the only check.
  return condition();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  return eventually(condition, Poll{.limit = limit});
}

bool holds_throughout(const std::function<bool()>& condition, std::chrono::milliseconds window,
                      Poll poll) {
  poll.limit = window;
  bool failed = false;
  // The assignment's value is also the poll's answer.
  eventually([&] { return failed = !condition(); }, poll);
  return !failed;
}

}  // namespace corvane::testing

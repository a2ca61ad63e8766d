/*
 * Reads the update check interval from the environment and starts the two background loops on the
 * caller's task runner. Each loop does its work between waits on the shared clock and ends once a
 * wait returns false. The clock is captured by reference, so it must outlive the tasks.
 */
#include "corvane/shell/updater/update_threads.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace corvane::desktop {

UpdateIntervals update_intervals(const platform::EnvLookup& env) {
  UpdateIntervals out;
  auto value = env("CORVANE_UPDATE_CHECK_SECS");
  if (!value) return out;
  std::string_view text(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return out;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // The whole text must be digits: "60s" and "-5" give the defaults, and so does a number too
  // large for 64 bits, while a huge one that still fits is capped below.
  if (ec != std::errc() || end != text.data() + text.size()) return out;
  // Kept within what a duration in seconds can hold; no real interval comes near it.
  const auto cap =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000000);
  const std::chrono::seconds interval(static_cast<std::int64_t>(std::min(secs, cap)));
  return UpdateIntervals{interval, interval};
}

Result<void> start_update_threads(UpdateLoopOps ops, const UpdateIntervals& intervals, Clock& clock,
                                  TaskRunner& tasks) {
  if (ops.safe_restart_check) {
    auto started = tasks.spawn("safe restart loop",
                               [restart = ops.safe_restart_check, &clock](std::stop_token stop) {
                                 while (clock.wait_for(std::chrono::seconds(15), stop)) restart();
                               });
    if (!started) return started;
  }
  return tasks.spawn(
      "update check loop", [check = ops.check_for_update, intervals, &clock](std::stop_token stop) {
        // The check is evaluated as an argument of the wait, so the first one runs at once and its
        // result picks the pause that follows it.
        while (!stop.stop_requested() &&
               clock.wait_for(check() ? intervals.long_interval : intervals.short_interval, stop)) {
        }
      });
}

}  // namespace corvane::desktop

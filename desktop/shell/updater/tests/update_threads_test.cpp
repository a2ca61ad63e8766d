/*
 * Checks how the update loops choose their waiting times, first from an environment override and
 * then in running threads. The loop test replaces the clock with one that records each wait and
 * returns at once, so hours of waiting pass immediately. Each loop is held at its tenth wait,
 * which makes the recorded totals exact once the runner has stopped.
 */
#include "corvane/shell/updater/update_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "corvane/testing/eventually.h"

namespace corvane::desktop {
namespace {

using std::chrono::seconds;

TEST(UpdateIntervalsTest, OverrideOnlyForAPlainNumber) {
  struct Case {
    std::optional<std::string> value;
    UpdateIntervals want;
  };
  const UpdateIntervals defaults{seconds(21600), seconds(900)};
  // A valid number replaces both intervals. Signs other than "+", units and empty text fall back
  // to the defaults, as does a 20-digit number too large for 64 bits.
  const std::vector<Case> cases = {
      {std::nullopt, defaults},
      {"60", {seconds(60), seconds(60)}},
      {"+30", {seconds(30), seconds(30)}},
      {"6h", defaults},
      {"-5", defaults},
      {"", defaults},
      {"+", defaults},
      {"99999999999999999999", defaults},
  };
  for (const Case& c : cases) {
    auto env = [&](std::string_view) { return c.value; };
    EXPECT_EQ(update_intervals(env), c.want) << c.value.value_or("(unset)");
  }
}

// A clock whose waits are recorded and pass at once; each loop is parked after ten rounds until
// the runner stops.
class CountingClock final : public Clock {
 public:
  TimePoint now() const override { return inner_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return inner_.wall_now(); }
  void sleep_for(Duration) override { ADD_FAILURE() << "the loops wait on the stop token"; }
  // True means the time passed, false that the stop came. Rounds are counted per thread, so
  // neither loop uses up the other's ten.
  bool wait_for(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<seconds>(d));
    if (++rounds_[std::this_thread::get_id()] < 10) return true;
    // The predicate is never true, so only a stop request ends this wait. The mutex is released
    // meanwhile, letting the other loop and sleeps() go on.
    parked_cv_.wait(lock, stop, [] { return false; });
    return false;
  }
  std::vector<seconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  ManualClock inner_;
  std::mutex mu_;
  std::condition_variable_any parked_cv_;
  std::vector<seconds> sleeps_;
  std::map<std::thread::id, int> rounds_;
};

TEST(UpdateThreadsTest, CheckWaitsTheLongIntervalAfterSuccessAndTheShortOneAfterFailure) {
  CountingClock clock;
  std::atomic<int> checks{0};
  TaskRunner tasks;
  UpdateLoopOps ops;
  ops.check_for_update = [&] { return ++checks % 2 == 1; };  // ok, fail, ok, ...
  ops.safe_restart_check = [] {};
  ASSERT_TRUE(start_update_threads(ops, UpdateIntervals{seconds(600), seconds(7)}, clock, tasks));
  // Two loops with ten waits each make 20. Stopping earlier could cut a loop short and upset the
  // counts below.
  ASSERT_TRUE(corvane::testing::eventually([&] { return clock.sleeps().size() >= 20; }));
  tasks.stop_and_join();  // both loops end on the stop request
  int longs = 0, shorts = 0, fifteens = 0;
  for (seconds s : clock.sleeps()) {
    longs += s == seconds(600);
    shorts += s == seconds(7);
    fifteens += s == seconds(15);
  }
  // Checks 1, 3, 5, 7 and 9 succeed and the other five fail, so a wait after each check gives
  // about five of 600 and five of 7 seconds. The ten 15-second waits belong to the other loop.
  EXPECT_GT(longs, 0);
  EXPECT_GT(shorts, 0);
  EXPECT_LE(std::abs(longs - shorts), 1);
  EXPECT_EQ(fifteens, 10);
  EXPECT_EQ(checks.load(), 10);
  // No wait of any other length was recorded.
  EXPECT_EQ(longs + shorts + fifteens, static_cast<int>(clock.sleeps().size()));
  EXPECT_FALSE(start_update_threads(ops, UpdateIntervals{}, clock, tasks))
      << "refused once stopped";
}

}  // namespace
}  // namespace corvane::desktop

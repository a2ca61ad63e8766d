/*
 * Checks how the shell watches the backend's status while a sign-in page is open, and when it then
 * shows the main window. The first tests call wait_for_sign_in directly with scripted answers and
 * measure the wait on a ManualClock. The later ones run status_poll_thread and spawn_status_poll
 * against a started test app and record the links that are opened. The watches are tied together
 * by windows.status_poll_generation: a watch is handed one value of it and must give up once the
 * counter has moved on.
 */
#include "corvane/shell/window/sign_in_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"

namespace corvane::desktop {
namespace {

using std::chrono::seconds;
using Status = std::optional<DesktopStatus>;

// A Status without a value means that no answer came, which differs from this one, where an answer
// came and said signed out. As a baseline, this value lets the next signed-in answer end the wait.
const Status kSignedOut = DesktopStatus{false, std::nullopt};
Status signed_in(std::optional<std::string> expiry) { return DesktopStatus{true, expiry}; }

// Answers in order; the last one repeats.
StatusFetch scripted(std::deque<Status> answers, int* polls) {
  // The queue is held by shared_ptr so that copies of the returned function go on taking answers
  // from the same script. The script must hold at least one answer, because front() on an empty
  // deque is undefined.
  auto queue = std::make_shared<std::deque<Status>>(std::move(answers));
  // The counter is kept as a raw pointer, so the caller's int must outlive the fetch and its
  // copies.
  return [queue, polls](std::uint16_t) {
    ++*polls;
    Status next = queue->front();
    if (queue->size() > 1) queue->pop_front();
    return next;
  };
}

// A signed-in answer ends the wait when its expiry differs from the baseline's, and absent against
// present counts as a difference. With the baseline "A", the answers "A", "B" end at the second
// poll, while "A" repeated runs to the limit.
TEST(SignInWaitTest, EndsOnAChangedSignedInStatusOrAfter900Seconds) {
  struct Case {
    const char* name;
    Status baseline;
    std::deque<Status> answers;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"signed in after a signed-out baseline",
       kSignedOut,
       {std::nullopt, kSignedOut, signed_in("2030-01-01")},
       true},
      {"a new expiry", signed_in("A"), {signed_in("A"), signed_in("B")}, true},
      {"expiry now absent", signed_in("A"), {signed_in(std::nullopt)}, true},
      {"expiry now present", signed_in(std::nullopt), {signed_in("A")}, true},
      {"the same expiry for ever", signed_in("A"), {signed_in("A")}, false},
      {"both absent for ever", signed_in(std::nullopt), {signed_in(std::nullopt)}, false},
      {"signed out after a signed-in baseline", signed_in("A"), {kSignedOut}, false},
      {"no answer for ever", kSignedOut, {std::nullopt}, false},
      // The first answer that counts becomes the baseline, so an unchanged sign-in never ends.
      {"no baseline, then the same sign-in", std::nullopt, {std::nullopt, signed_in("A")}, false},
      {"no baseline, then a change", std::nullopt, {signed_in("A"), signed_in("B")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowState windows;
    ManualClock clock;
    int polls = 0;
    // The wait is given the current generation, so in these cases only the answers or the time
    // limit can end it.
    const std::uint64_t generation = windows.status_poll_generation.load();
    const auto start = clock.now();
    EXPECT_EQ(wait_for_sign_in(windows, scripted(c.answers, &polls), clock, c.baseline, 47081,
                               generation, start),
              c.finished);
    if (c.finished) {
      EXPECT_LT(clock.now() - start, seconds(10));
    } else {
      // One poll a second until the 900 s are up.
      EXPECT_GE(clock.now() - start, seconds(900));
      EXPECT_LE(clock.now() - start, seconds(901));
      // The first poll comes at once and the others follow a second apart, at 0, 1, up to 899 s,
      // which makes 900 polls before the limit.
      EXPECT_EQ(polls, 900);
    }
  }
}

TEST(SignInWaitTest, ANewerGenerationEndsTheWait) {
  WindowState windows;
  ManualClock clock;
  const std::uint64_t generation = windows.status_poll_generation.load();
  int polls = 0;
  const StatusFetch fetch = [&](std::uint16_t) -> Status {
    // The third answer is a valid finish that arrives together with the new generation. The wait
    // must therefore compare generations after the fetch returns, or it would report true for a
    // watch that has been replaced.
    if (++polls == 3) end_sign_in_watch(windows);  // a newer sign-in, or a corvane-desktop link
    return polls >= 3 ? signed_in("A") : kSignedOut;
  };
  EXPECT_FALSE(wait_for_sign_in(windows, fetch, clock, kSignedOut, 47081, generation, clock.now()));
  EXPECT_EQ(polls, 3);
}

TEST(SignInWaitTest, AStopRequestEndsTheWait) {
  WindowState windows;
  ManualClock clock;
  std::stop_source stop;
  int polls = 0;
  const StatusFetch fetch = [&](std::uint16_t) -> Status {
    if (++polls == 2) stop.request_stop();  // the program quits
    return kSignedOut;
  };
  const auto start = clock.now();
  EXPECT_FALSE(wait_for_sign_in(windows, fetch, clock, kSignedOut, 47081,
                                windows.status_poll_generation.load(), start, stop.get_token()));
  EXPECT_EQ(polls, 2);
  // Poll one is at 0 s and poll two at 1 s. The stop raised during the second poll ends the wait
  // without another second passing on the clock.
  EXPECT_EQ(clock.now() - start, seconds(1));
}

class SignInWatchTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    // A port other than 0 stands for a running backend; the test further down sets it to 0 to get
    // the case without a watch.
    rt_.port = 47081;
    start_app([](const framework::App& app) -> Result<void> {
      auto w = framework::WebviewWindowBuilder(app, "main", "http://127.0.0.1:47081/").build();
      if (!w) return fail(w.error());
      return {};
    });
    watch_.shell = *shell_;
    watch_.open_url = [this](std::string_view url) {
      // Watches may call this from their own threads while the test reads the list, so both sides
      // take mu_, and opened() hands out a copy.
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
    };
  }
  void TearDown() override { ShellUiTest::TearDown(); }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  SignInWatch watch_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

constexpr const char* kSignIn = "https://id.example/oauth/authorize?code_challenge=x";

TEST_F(SignInWatchTest, AFinishedSignInBringsTheMainWindowForward) {
  int polls = 0;
  // The first answer is taken as the baseline, the second leaves it unchanged and the third ends
  // the wait.
  watch_.fetch = scripted({kSignedOut, kSignedOut, signed_in("2030-01-01")}, &polls);
  // Runs the watch on the test's own thread, so its effects can be checked as soon as the call
  // returns. The incremented counter is passed on as it stands, which makes this watch the current
  // one.
  status_poll_thread(watch_, kSignIn, 47081, ++shell_->windows->status_poll_generation);
  EXPECT_EQ(opened(), std::vector<std::string>{kSignIn});
  EXPECT_NE(log_text().find("main window brought forward for a finished sign-in; focused: "),
            std::string::npos);
  EXPECT_TRUE(rt().window("main")->visible);
}

TEST_F(SignInWatchTest, ASupersededWatchOpensNothingAndAWatchWithoutAPortOnlyOpens) {
  int polls = 0;
  watch_.fetch = scripted({signed_in("A")}, &polls);
  watch_.bring_forward = [] { FAIL() << "nothing finished"; };
  const std::uint64_t older = ++shell_->windows->status_poll_generation;
  // Moves the counter past `older` before the watch begins, so the watch finds itself replaced
  // after fetching its baseline and must not open the page.
  end_sign_in_watch(*shell_->windows);
  status_poll_thread(watch_, kSignIn, 47081, older);
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(polls, 1) << "only the baseline";

  rt_.port = 0;
  const std::uint64_t before = shell_->windows->status_poll_generation.load();
  spawn_status_poll(watch_, kSignIn);
  // One entry proves both halves: the replaced watch added no link, and the call without a port
  // still opened its own.
  EXPECT_EQ(opened(), std::vector<std::string>{kSignIn});
  EXPECT_EQ(shell_->windows->status_poll_generation.load(), before) << "no watch without a backend";
}

// Two sign-in pages one after the other: the first watch is still polling when the second
// starts, and only the second brings the window forward.
TEST_F(SignInWatchTest, OnlyTheNewerOfTwoWatchesBringsTheWindowForward) {
  // Guards the poll counts, the flag and the list below, which the two watches and the test use
  // from different threads.
  std::mutex mu;
  std::condition_variable cv;
  int first_polls = 0, second_polls = 0;
  bool second_started = false;
  std::vector<std::string> forwards;
  auto bring = [&](std::string who) {
    // `who` is captured by value because the parameter is gone once bring returns; the rest are
    // locals of the test and outlive both watches.
    return [&, who] {
      std::lock_guard lock(mu);
      forwards.push_back(who);
      cv.notify_all();
    };
  };
  // Both watches are copies of watch_, so their links end up in the same opened_ list.
  SignInWatch first = watch_;
  first.fetch = [&](std::uint16_t) -> Status {
    std::unique_lock lock(mu);
    // The first watch's sign-in finishes only once the second watch has brought the window
    // forward.
    if (++first_polls == 1) return kSignedOut;
    cv.notify_all();
    // Waiting releases mu, which lets the second watch's fetch and bring_forward run meanwhile.
    // The five-second limit keeps a failure from hanging the test.
    cv.wait_for(lock, seconds(5), [&] { return second_started; });
    return signed_in("A");
  };
  first.bring_forward = bring("first");
  SignInWatch second = watch_;
  second.fetch = [&](std::uint16_t) -> Status {
    std::lock_guard lock(mu);
    return ++second_polls == 1 ? kSignedOut : signed_in("B");
  };
  second.bring_forward = bring("second");

  // The first watch on a thread the test can join, started as spawn_status_poll starts it.
  std::thread first_watch([&first, generation = ++shell_->windows->status_poll_generation] {
    status_poll_thread(first, "https://id.example/one/authorize?code_challenge=1", 47081,
                       generation);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return first_polls == 2; }))
        << "the first watch is waiting";
  }
  spawn_status_poll(second, "https://id.example/two/authorize?code_challenge=2");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return !forwards.empty(); }));
    // Set only after the second watch has brought the window forward, whatever the flag's name
    // suggests. It releases the first watch's fetch, whose signed-in answer would count if its
    // generation were still current.
    second_started = true;
    cv.notify_all();
  }
  first_watch.join();
  app_tasks(app())->stop_and_join();  // the second watch uses this test's fetch
  std::lock_guard lock(mu);
  EXPECT_EQ(forwards, std::vector<std::string>{"second"});
  // Being replaced stops the first watch from bringing the window forward, but its page had been
  // opened before that.
  EXPECT_EQ(opened().size(), 2u);
}

}  // namespace
}  // namespace corvane::desktop

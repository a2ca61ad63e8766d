/*
 * Checks that a claim on a runtime directory excludes other processes, and that a later launch can
 * pass its arguments and working directory to the holder over a Unix socket. The claimed lock
 * supplies the socket path and is what the listener is started on; the sending side needs only
 * that path. A claim has three outcomes, which the tests tell apart: a failure, a success without
 * a lock because another holds it, and a success with one.
 */
#include "corvane/platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sys/wait.h>

#include <cstring>
#include <future>

#include "test_support.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kName = "ai.tarnwell.desktop-sim";

TEST(SingleInstanceTest, NameIsTheBundleIdentifierWithSim) {
  EXPECT_EQ(single_instance_name("ai.tarnwell.desktop"), kName);
}

TEST(SingleInstanceTest, HeldLockRefusesASecondClaimerUntilReleased) {
  testing::TempDir dir;
  const auto runtime = dir.path() / "run";  // made on claim
  auto first = SingleInstanceLock::claim(runtime, kName);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->lock_path(), runtime / "ai.tarnwell.desktop-sim.lock");
  EXPECT_EQ((*first)->socket_path(), runtime / "ai.tarnwell.desktop-sim.sock");

  // A second claimer in another process, as a second launch would be.
  const pid_t pid = ::fork();
  // The child reports through its exit code: 0 when refused as expected, 1 when let in, 2 when the
  // claim failed. Using _exit keeps it from running the exit handlers inherited from the test
  // process.
  if (pid == 0) {
    auto second = SingleInstanceLock::claim(runtime, kName);
    ::_exit(!second ? 2 : second->has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second claimer was let in";

  // Destroying the lock object gives up the claim, so the same directory can be claimed again.
  first->reset();
  auto again = SingleInstanceLock::claim(runtime, kName);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(SingleInstanceTest, ClaimFailsClearlyWhenTheLockCannotBeOpened) {
  testing::TempDir dir;
  // A directory in the place of the lock file makes opening it fail, and the message has to name
  // that path.
  std::filesystem::create_directory(dir.path() / "ai.tarnwell.desktop-sim.lock");
  auto lock = SingleInstanceLock::claim(dir.path(), kName);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message.find("ai.tarnwell.desktop-sim.lock"), std::string::npos);
}

TEST(SingleInstanceTest, SecondLaunchHandsItsArgumentsAndDirectoryToTheFirst) {
  testing::TempDir dir;
  auto lock = SingleInstanceLock::claim(dir.path(), kName);
  ASSERT_TRUE(lock && lock->has_value());
  // A copy that died left its socket behind.
  {
    // bind creates the socket file and close does not remove it, so the path now exists with
    // nobody behind it. The listener must start all the same.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (*lock)->socket_path().c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  struct Received {
    std::vector<std::string> args;
    std::filesystem::path cwd;
  };
  // Carries the arguments from the callback to the test. A promise takes one value, so a second
  // delivery would throw.
  std::promise<Received> got;
  auto listener = SecondLaunchListener::start(
      **lock, [&](std::vector<std::string> args, std::filesystem::path cwd) {
        got.set_value({std::move(args), std::move(cwd)});
      });
  ASSERT_TRUE(listener) << listener.error().message;

  // Percent escapes, a byte that is not valid UTF-8, a newline and a space in the directory must
  // all arrive unchanged.
  const Received sent{{"corvane-desktop", "corvane-desktop://connect?server=https%3A%2F%2Fx",
                       std::string("odd \xff bytes\nand lines")},
                      "/home/someone/work dir"};
  ASSERT_TRUE(hand_over_to_first_copy((*lock)->socket_path(), sent.args, sent.cwd, system_clock(),
                                      std::chrono::seconds(5)));
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Received received = future.get();
  EXPECT_EQ(received.args, sent.args);
  EXPECT_EQ(received.cwd, sent.cwd);

  // Destroying the listener must remove its socket file, even though the lock is still held.
  const auto socket = (*lock)->socket_path();
  listener->reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(SingleInstanceTest, HandOverWithNobodyListeningFailsAtTheDeadline) {
  testing::TempDir dir;
  // The test does not move this clock, so the ten seconds measured at the end show that the call
  // waited until its deadline instead of giving up at once.
  ManualClock clock;
  const auto start = clock.now();
  auto r = hand_over_to_first_copy(dir.path() / "none.sock", {"x"}, "/", clock,
                                   std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no running copy answers"), std::string::npos);
  EXPECT_GE(clock.now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace corvane::platform

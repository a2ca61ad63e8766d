/*
 * Checks the desktop log: the line format, appending with a given clock, behaviour without a logs
 * folder, and writes from several threads. A line is a time in seconds with three decimals, a
 * blank, the message and a newline.
 */
#include "corvane/shell/core/desktop_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using corvane::testing::TempDir;

// Reads the bytes unchanged; a missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DesktopLog, LineFormat) {
  struct Case {
    system_clock::time_point when;
    std::string message;
    std::string want;
  };
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const system_clock::time_point epoch{};
  // Times are rounded to the nearest millisecond, so 999,600 microseconds past the second become
  // 1000 ms and carry into the next second, giving 1700000001.000. A time before the epoch is held
  // at 0.000, and a newline inside the message is kept as it is.
  const Case cases[] = {
      {epoch + milliseconds(1'700'000'000'123), "backend spawned pid=42",
       "1700000000.123 backend spawned pid=42\n"},
      {epoch + microseconds(1'700'000'000'999'600), "rounds up", "1700000001.000 rounds up\n"},
      {epoch + milliseconds(5), "", "0.005 \n"},
      {epoch - std::chrono::hours(1), "before 1970", "0.000 before 1970\n"},
      {epoch + std::chrono::seconds(1), "two\nlines", "1.000 two\nlines\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_desktop_log_line(c.when, c.message), c.want);
}

TEST(DesktopLog, AppendsWithTheClockAndRecreatesADeletedFile) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "logs");
  ManualClock clock;  // its wall time starts at 1700000000 s
  append_desktop_log(tmp.path(), "first", clock);
  clock.advance(std::chrono::milliseconds(1500));
  append_desktop_log(tmp.path(), "second", clock);
  EXPECT_EQ(slurp(desktop_log_path(tmp.path())), "1700000000.000 first\n1700000001.500 second\n");

  // The next append has to create the file again, which would fail if a handle to the deleted file
  // were kept open.
  fs::remove(desktop_log_path(tmp.path()));
  append_desktop_log(tmp.path(), "third", clock);
  EXPECT_EQ(slurp(desktop_log_path(tmp.path())), "1700000001.500 third\n");
}

TEST(DesktopLog, MissingLogsFolderDropsTheLineAndIsNotCreated) {
  TempDir tmp;
  append_desktop_log(tmp.path(), "lost");
  EXPECT_FALSE(fs::exists(tmp.path() / "logs"));
  append_desktop_log(fs::path(), "no data directory");  // must not write anywhere or crash
}

TEST(DesktopLog, ConcurrentLinesStayWhole) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "logs");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines make a torn write visible.
  const std::string filler(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        append_desktop_log(tmp.path(),
                           "t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
    });
  }
  for (auto& th : threads) th.join();

  std::ifstream in(desktop_log_path(tmp.path()));
  std::string line;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // The first blank ends the timestamp, and what follows must be one complete message.
    const auto blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos);
    const std::string rest = line.substr(blank + 1);
    ASSERT_TRUE(rest.ends_with(" " + filler)) << rest.substr(0, 40);
    // Cuts the filler and the blank before it, leaving for example "t3 i17", which is unique to
    // one call.
    seen.insert(rest.substr(0, rest.size() - filler.size() - 1));
  }
  // 8 threads times 200 lines make 1600 distinct keys, so a lost line would show up as a smaller
  // set.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(DesktopLog, StartOffsetIsTheSizeBeforeThisLaunch) {
  TempDir tmp;
  EXPECT_EQ(desktop_log_start(tmp.path()), 0u);
  fs::create_directory(tmp.path() / "logs");
  // The temporary stream closes at the end of the statement, so the five bytes are on disk before
  // the size is read.
  std::ofstream(desktop_log_path(tmp.path())) << "12345";
  EXPECT_EQ(desktop_log_start(tmp.path()), 5u);
}

}  // namespace
}  // namespace corvane::desktop

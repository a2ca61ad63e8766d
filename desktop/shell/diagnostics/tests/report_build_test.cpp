#include "corvane/shell/diagnostics/report_build.h"

#include <gtest/gtest.h>

#include <fstream>

#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::TempDir;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// `n` bytes of numbered plain lines, each 64 bytes with its line feed.
std::string lines_of(std::size_t n, char tag) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    std::string line = std::string(1, tag) + std::to_string(i) + " ";
    line.resize(63, 'x');
    out += line + "\n";
  }
  out.resize(n);
  return out;
}

TEST(ReadLogTailTest, StartsAtTheOffsetOrAtACutLineOfTheLast256KiB) {
  TempDir dir;
  const fs::path log = dir / "backend.log";
  const std::string before = "old line of an earlier launch\n";
  {
    // 100 KiB since the offset: all of it, the first line included.
    write(log, before + "first line of this launch\n" + lines_of(100 * 1024, 'a'));
    const std::string tail = read_log_tail(log, before.size(), 1000000, 10000000);
    EXPECT_TRUE(tail.starts_with("first line of this launch\n")) << tail.substr(0, 80);
    EXPECT_EQ(tail.find("old line"), std::string::npos);
  }
  {
    // 300 KiB since the offset: only the last 262,144 bytes, without their cut first line.
    const std::string body = lines_of(300 * 1024, 'b');
    write(log, before + body);
    const std::string tail = read_log_tail(log, before.size(), 1000000, 10000000);
    const std::string window =
        (before + body).substr(before.size() + body.size() - kLogWindowBytes);
    std::string expected = window.substr(window.find('\n') + 1);
    expected.pop_back();  // the excerpt ends without its last line feed
    EXPECT_EQ(tail, expected);
  }
  {
    // No line feed in the last 256 KiB: nothing can be trusted to start a line.
    write(log, before + std::string(300 * 1024, 'z'));
    EXPECT_EQ(read_log_tail(log, before.size(), 100, 1000), "");
  }
}

TEST(ReadLogTailTest, OffsetsInvalidBytesAndLimits) {
  TempDir dir;
  const fs::path log = dir / "backend.log";
  write(log, "one\ntwo\nthree\n");
  EXPECT_EQ(read_log_tail(log, 5000, 100, 1000), "one\ntwo\nthree");  // the log was replaced
  EXPECT_EQ(read_log_tail(log, 4, 100, 1000), "two\nthree");
  EXPECT_EQ(read_log_tail(log, 0, 2, 1000), "two\nthree");
  EXPECT_EQ(read_log_tail(log, 0, 100, 7), "three");
  EXPECT_EQ(read_log_tail(dir / "missing.log", 0, 100, 1000), "");

  write(log, "bad \xff\xfe byte and a cut \xe2\x82 sequence\n");
  EXPECT_EQ(read_log_tail(log, 0, 100, 1000),
            "bad \xef\xbf\xbd\xef\xbf\xbd byte and a cut \xef\xbf\xbd sequence");
}

TEST(ReadLogTailTest, DebugRecordsGoAndTheLeadingLinesOnlyWhenTheStartWasCut) {
  TempDir dir;
  const fs::path log = dir / "backend.log";
  const std::string records =
      "continued line\n"
      "[2025-01-01 10:00:00][INFO] kept record\n"
      "[2025-01-01 10:00:01][DEBUG] dropped record\n"
      "traceback line of the debug record\n"
      "[2025-01-01 10:00:02][ERROR] kept error\n";
  write(log, records);
  // From the offset: the text starts at a record boundary, so the first line stays.
  EXPECT_EQ(read_log_tail(log, 0, 100, 10000),
            "continued line\n[2025-01-01 10:00:00][INFO] kept record\n"
            "[2025-01-01 10:00:02][ERROR] kept error");
  // Cut by the window: the lines before the first header belong to an unknown record.
  const std::string filler = lines_of(kLogWindowBytes, 'f');
  write(log, filler + records);
  const std::string tail = read_log_tail(log, 0, 100, 10000);
  EXPECT_TRUE(tail.starts_with("[2025-01-01 10:00:00][INFO] kept record\n")) << tail.substr(0, 80);
  EXPECT_EQ(tail.find("dropped record"), std::string::npos);
}

TEST(ReadLogTailTest, SecretsAreRedacted) {
  TempDir dir;
  const fs::path log = dir / "backend.log";
  write(log,
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl\n"
        "connecting to postgres://admin:hunter2secret@db.example.com:5432/app\n"
        "reading /home/alice/projects/notes.txt\n");
  const std::string tail = read_log_tail(log, 0, 100, 10000);
  for (const char* secret : {"eyJhbGciOiJIUzI1NiJ9", "hunter2secret", "alice"}) {
    EXPECT_EQ(tail.find(secret), std::string::npos) << secret << " in " << tail;
  }
}

TEST(BuildStartupReportTest, FieldsAndTheRedactedExitStatus) {
  TempDir dir;
  write(dir / "logs" / "backend.log", "earlier\nbackend says hi\n");
  write(dir / "logs" / "desktop.log", "1.000 earlier\n2.000 desktop line\n");
  StartupFailure failure{"respawn on port 47081 failed: cannot open /home/alice/secret.txt", 61.236,
                         StartupFailureReason::ExitedDuringStartup};
  const Report r = build_startup_report(dir.path(), 8, 14, "0.2.31", "linux", failure, 17);
  EXPECT_EQ(r.app_version, "0.2.31");
  EXPECT_EQ(r.os, "linux");
  EXPECT_EQ(r.arch, "x86_64");
  EXPECT_EQ(r.elapsed_s, 61.24);
  EXPECT_EQ(r.occurred_at, 17);
  EXPECT_EQ(r.backend_log, "backend says hi");
  EXPECT_EQ(r.desktop_log, "2.000 desktop line");
  ASSERT_TRUE(r.exit_status);
  EXPECT_TRUE(r.exit_status->starts_with("respawn on port 47081 failed: ")) << *r.exit_status;
  EXPECT_EQ(r.exit_status->find("alice"), std::string::npos) << *r.exit_status;

  failure.exit_status.reset();
  failure.elapsed_seconds = 300;
  const Report none = build_startup_report(dir.path(), 0, 0, "0.2.31", "linux", failure, 0);
  EXPECT_EQ(none.exit_status, std::nullopt);
  EXPECT_NE(serialize_report(none).find(R"("exit_status":null,"elapsed_s":300.0,)"),
            std::string::npos);
}

TEST(BuildStartupReportTest, OccurredAtIsWholeSecondsAndNeverBefore1970) {
  EXPECT_EQ(occurred_at_seconds(system_clock::time_point(std::chrono::milliseconds(1700000000999))),
            1700000000);
  EXPECT_EQ(occurred_at_seconds(system_clock::time_point(std::chrono::seconds(-5))), 0);
  EXPECT_EQ(occurred_at_seconds(system_clock::time_point(std::chrono::milliseconds(-1))), 0);
}

TEST(BuildStartupReportTest, TheLongerExcerptIsHalvedUntilTheJsonFits64KiB) {
  TempDir dir;
  // Both excerpts long, and quotes that double in size when escaped: 40,000 bytes of backend
  // excerpt become about 80 KB of JSON, the desktop excerpt's 12,000 about 24 KB.
  std::string backend;
  for (int i = 0; i < 200; ++i) backend += std::string(199, '"') + "\n";
  std::string desktop;
  for (int i = 0; i < 100; ++i) desktop += std::string(119, '"') + "\n";
  write(dir / "logs" / "backend.log", backend);
  write(dir / "logs" / "desktop.log", desktop);
  const Report r = build_startup_report(dir.path(), 0, 0, "0.2.31", "linux", StartupFailure{}, 0);
  const std::size_t size = serialize_report(r).size();
  EXPECT_LE(size, kReportCapBytes);
  // One halving of the backend excerpt (40,000 to at most 20,000 bytes) is enough; the desktop
  // excerpt, the shorter, stays whole.
  EXPECT_GT(r.backend_log.size(), 15000u);
  EXPECT_LE(r.backend_log.size(), 20000u);
  EXPECT_EQ(r.desktop_log.size(), 11999u);
}

}  // namespace
}  // namespace corvane::desktop

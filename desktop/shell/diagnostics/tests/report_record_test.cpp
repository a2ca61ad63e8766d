#include "corvane/shell/diagnostics/report_record.h"

#include <gtest/gtest.h>

namespace corvane::desktop {
namespace {

Report sample() {
  Report r;
  r.app_version = "0.2.31";
  r.os = "linux";
  r.arch = "x86_64";
  r.reason = StartupFailureReason::StartupDeadline;
  r.elapsed_s = 61.24;
  r.occurred_at = 1700000000;
  r.backend_log = "line \"one\"\n\xc3\xa9t\xc3\xa9\n";
  r.desktop_log = "d\n";
  return r;
}

TEST(ReportRecordTest, CompactJsonInTheFixedKeyOrder) {
  Report r = sample();
  EXPECT_EQ(
      serialize_report(r),
      R"({"app_version":"0.2.31","os":"linux","arch":"x86_64","reason":"startup_deadline",)"
      R"("exit_status":null,"elapsed_s":61.24,"occurred_at":1700000000,)"
      "\"backend_log\":\"line \\\"one\\\"\\n\xc3\xa9t\xc3\xa9\\n\",\"desktop_log\":\"d\\n\"}");
  r.exit_status = "exit code: 3";
  r.reason = StartupFailureReason::ExitedDuringStartup;
  EXPECT_EQ(serialize_pending(Pending{7, r}),
            R"({"attempts":7,"report":)" + serialize_report(r) + "}");
  EXPECT_NE(serialize_report(r).find(R"("exit_status":"exit code: 3")"), std::string::npos);
}

TEST(ReportRecordTest, ElapsedSecondsInTheirShortestForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{300.0, "300.0"}, {61.24, "61.24"}, {0.0, "0.0"}, {0.1, "0.1"}, {12.5, "12.5"}};
  for (const auto& c : cases) {
    Report r = sample();
    r.elapsed_s = c.value;
    EXPECT_NE(serialize_report(r).find(std::string("\"elapsed_s\":") + c.text + ","),
              std::string::npos)
        << serialize_report(r);
  }
}

TEST(ReportRecordTest, APendingReadsBackWhateverItsLayout) {
  for (auto reason : {StartupFailureReason::ExitedDuringStartup,
                      StartupFailureReason::StartupDeadline, StartupFailureReason::SpawnFailed}) {
    Report r = sample();
    r.reason = reason;
    r.exit_status = "port 47080 taken by another process";
    const Pending p{4294967295u, r};
    EXPECT_EQ(parse_pending(serialize_pending(p)), p);
  }
  // White space, another key order, unknown keys and a missing exit_status are all accepted.
  const auto p = parse_pending(R"( { "report" : { "desktop_log":"", "backend_log":"b",
      "occurred_at":5, "elapsed_s":3, "reason":"spawn_failed", "arch":"x86_64", "os":"linux",
      "app_version":"1", "extra": [1] }, "attempts" : 2, "more": {} } )");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->attempts, 2u);
  EXPECT_EQ(p->report.exit_status, std::nullopt);
  EXPECT_EQ(p->report.elapsed_s, 3.0);
  EXPECT_EQ(p->report.reason, StartupFailureReason::SpawnFailed);
}

TEST(ReportRecordTest, UnreadablePendingForms) {
  const std::string good = serialize_pending(Pending{1, sample()});
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not an object", "[1]"},
      {"no attempts", replaced(R"("attempts":1,)", "")},
      {"no report", R"({"attempts":1})"},
      {"attempts negative", replaced(R"("attempts":1)", R"("attempts":-1)")},
      {"attempts above 32 bits", replaced(R"("attempts":1)", R"("attempts":4294967296)")},
      {"attempts a float", replaced(R"("attempts":1)", R"("attempts":1.0)")},
      {"attempts a string", replaced(R"("attempts":1)", R"("attempts":"1")")},
      {"repeated attempts", replaced(R"("attempts":1)", R"("attempts":1,"attempts":2)")},
      {"repeated report key", replaced(R"("os":"linux")", R"("os":"linux","os":"linux")")},
      {"no os", replaced(R"("os":"linux",)", "")},
      {"no backend_log", replaced(R"("backend_log")", R"("other_log")")},
      {"unknown reason", replaced("startup_deadline", "crashed")},
      {"exit_status a number", replaced(R"("exit_status":null)", R"("exit_status":3)")},
      {"elapsed_s a string", replaced(R"("elapsed_s":61.24)", R"("elapsed_s":"61.24")")},
      {"occurred_at a float", replaced(R"("occurred_at":1700000000)", R"("occurred_at":1.5)")},
      {"report not an object", R"({"attempts":1,"report":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pending(c.text), std::nullopt) << c.name;
}

}  // namespace
}  // namespace corvane::desktop

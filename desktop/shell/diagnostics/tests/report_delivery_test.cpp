#include "corvane/shell/diagnostics/report_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/shell/diagnostics/install_id.h"
#include "corvane/shell/diagnostics/pending_report.h"
#include "corvane/shell/diagnostics/report_build.h"
#include "corvane/shell/diagnostics/startup_report.h"
#include "corvane/testing/temp_dir.h"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kBase[] = "https://provisioner.test";
constexpr char kUrl[] = "https://provisioner.test/api/desktop/startup-failures";

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

Report sample(std::string version = "0.2.31") {
  Report r;
  r.app_version = std::move(version);
  r.os = "linux";
  r.arch = "x86_64";
  r.reason = StartupFailureReason::ExitedDuringStartup;
  r.exit_status = "exit code: 1";
  r.elapsed_s = 1.5;
  r.occurred_at = 1700000000;
  r.backend_log = "b";
  r.desktop_log = "d";
  return r;
}

struct Call {
  std::string url, body, install_id;
};

// A provisioning service that answers what the test says and records every request.
struct FakePost {
  std::expected<std::uint16_t, std::string> answer = 200;
  std::vector<Call> calls;
  PostFn fn() {
    return [this](const std::string& url, const std::string& body, const std::string& id) {
      calls.push_back({url, body, id});
      return answer;
    };
  }
};

struct Delivery {
  TempDir dir;
  FakePost post;
  std::vector<std::string> lines;
  fs::path pending() const { return dir / "startup-failure.json"; }
  void store(std::uint32_t attempts, const Report& r = sample()) {
    write(pending(), serialize_pending(Pending{attempts, r}));
  }
  void send(const std::optional<std::string>& base = std::string(kBase)) {
    send_startup_report(
        dir.path(), base, [this](std::string_view line) { lines.emplace_back(line); }, post.fn());
  }
};

TEST(ReportDeliveryTest, TheConsentFileRefusesOnlyAnObjectWithFalse) {
  const struct {
    const char* name;
    std::optional<std::string> content;
    TelemetryConsent consent;
  } cases[] = {
      {"missing", std::nullopt, TelemetryConsent::Allowed},
      {"false", R"({"telemetryToCorvane": false})", TelemetryConsent::Refused},
      {"false among others", R"({"a":1,"telemetryToCorvane":false})", TelemetryConsent::Refused},
      {"true", R"({"telemetryToCorvane": true})", TelemetryConsent::Allowed},
      {"the string false", R"({"telemetryToCorvane": "false"})", TelemetryConsent::Allowed},
      {"null", R"({"telemetryToCorvane": null})", TelemetryConsent::Allowed},
      {"zero", R"({"telemetryToCorvane": 0})", TelemetryConsent::Allowed},
      {"no key", R"({})", TelemetryConsent::Allowed},
      {"invalid JSON", R"({"telemetryToCorvane": false)", TelemetryConsent::Allowed},
      {"not an object", R"([false])", TelemetryConsent::Allowed},
      {"not UTF-8", "{\"telemetryToCorvane\": false, \"x\": \"\xff\"}", TelemetryConsent::Allowed},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write(dir / "desktop-telemetry.json", *c.content);
    EXPECT_EQ(read_telemetry_consent(dir.path()), c.consent) << c.name;
  }
}

TEST(ReportDeliveryTest, TheRequestAddressFollowsTheBaseUrl) {
  const struct {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://p.test", "https://p.test/api/desktop/startup-failures"},
      {"https://p.test/", "https://p.test/api/desktop/startup-failures"},
      {"https://p.test///", "https://p.test/api/desktop/startup-failures"},
      {"  https://p.test/ \n", "https://p.test/api/desktop/startup-failures"},
      {"https://p.test/base/", "https://p.test/base/api/desktop/startup-failures"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_failures_url(c.base), c.url) << c.base;
}

TEST(ReportDeliveryTest, EveryOutcomeSettlesTheFileAndLogsItsLine) {
  using Answer = std::expected<std::uint16_t, std::string>;
  const struct {
    std::uint32_t attempts;
    Answer answer;
    std::optional<std::uint32_t> kept_attempts;  // nullopt: the file is removed
    std::string line;
  } cases[] = {
      {0, 200, std::nullopt, "startup failure report sent"},
      {3, 204, std::nullopt, "startup failure report sent"},
      {0, 400, std::nullopt, "startup failure report dropped: refused (400)"},
      {0, 413, std::nullopt, "startup failure report dropped: refused (413)"},
      {0, 422, std::nullopt, "startup failure report dropped: refused (422)"},
      {0, 401, 1, "startup failure report kept for the next launch (answered 401; 1 sends)"},
      {0, 404, 1, "startup failure report kept for the next launch (answered 404; 1 sends)"},
      {1, 408, 2, "startup failure report kept for the next launch (answered 408; 2 sends)"},
      {0, 429, 1, "startup failure report kept for the next launch (answered 429; 1 sends)"},
      {0, 500, 1, "startup failure report kept for the next launch (answered 500; 1 sends)"},
      {0, 503, 1, "startup failure report kept for the next launch (answered 503; 1 sends)"},
      {0, 302, 1, "startup failure report kept for the next launch (answered 302; 1 sends)"},
      {8, std::unexpected("Could not connect to server"), 9,
       "startup failure report kept for the next launch (Could not connect to server; 9 sends)"},
      {9, 500, std::nullopt,
       "startup failure report dropped: answered 500; gave up after 10 sends"},
      // A stored count at the 32-bit maximum must not wrap back to a fresh report.
      {4294967294u, 503, std::nullopt,
       "startup failure report dropped: answered 503; gave up after 4294967295 sends"},
      {4294967295u, 503, std::nullopt,
       "startup failure report dropped: answered 503; gave up after 4294967295 sends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Delivery d;
    d.store(c.attempts);
    d.post.answer = c.answer;
    d.send();
    ASSERT_EQ(d.post.calls.size(), 1u);
    EXPECT_EQ(d.post.calls[0].url, kUrl);
    EXPECT_EQ(d.post.calls[0].body, serialize_report(sample()));  // the report alone
    EXPECT_EQ(d.post.calls[0].install_id, d.dir.read("desktop-install-id"));
    EXPECT_TRUE(is_valid_install_id(d.post.calls[0].install_id));
    EXPECT_EQ(d.lines, std::vector<std::string>{c.line});
    if (c.kept_attempts) {
      EXPECT_EQ(parse_pending(d.dir.read("startup-failure.json")),
                (Pending{*c.kept_attempts, sample()}));
    } else {
      EXPECT_FALSE(fs::exists(d.pending()));
    }
  }
}

TEST(ReportDeliveryTest, ARaisedCountThatCannotBeStoredDropsButKeepsTheFile) {
  Delivery d;
  d.store(2);
  // A directory where the temporary file must go makes the write fail.
  fs::create_directory(d.dir / "startup-failure.json.partial");
  fs::create_directory(d.dir / "startup-failure.json.partial" / "x");
  d.post.answer = 503;
  d.send();
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_TRUE(
      d.lines[0].starts_with("startup failure report dropped: answered 503; not kept: cannot "))
      << d.lines[0];
  EXPECT_EQ(parse_pending(d.dir.read("startup-failure.json")), (Pending{2, sample()}));
}

TEST(ReportDeliveryTest, WhatHappensBeforeAnyRequest) {
  {
    SCOPED_TRACE("no pending file: nothing read, sent or logged, no id made");
    Delivery d;
    write(d.dir / "desktop-telemetry.json", R"({"telemetryToCorvane": false})");
    d.send();
    EXPECT_TRUE(d.post.calls.empty());
    EXPECT_TRUE(d.lines.empty());
    EXPECT_FALSE(fs::exists(d.dir / "desktop-install-id"));
  }
  {
    SCOPED_TRACE("a test launch without an override keeps the file untouched");
    Delivery d;
    d.store(3);
    write(d.dir / "desktop-telemetry.json", R"({"telemetryToCorvane": false})");
    const std::string before = d.dir.read("startup-failure.json");
    d.send(std::nullopt);
    d.send(std::nullopt);
    EXPECT_TRUE(d.post.calls.empty());
    EXPECT_EQ(d.lines, std::vector<std::string>(
                           2,
                           "startup failure report kept: test launch without a provisioner "
                           "override"));
    EXPECT_EQ(d.dir.read("startup-failure.json"), before);
  }
  {
    SCOPED_TRACE("consent refused: removed without a request and without an id");
    Delivery d;
    d.store(0);
    write(d.dir / "desktop-telemetry.json", R"({"telemetryToCorvane": false})");
    d.send();
    EXPECT_TRUE(d.post.calls.empty());
    EXPECT_FALSE(fs::exists(d.pending()));
    EXPECT_FALSE(fs::exists(d.dir / "desktop-install-id"));
    EXPECT_EQ(d.lines,
              std::vector<std::string>{
                  "startup failure report dropped: sending diagnostics to Corvane is off"});
  }
  for (std::string broken : {std::string(""), std::string(R"({"attempts":1,"report":{"app_)")}) {
    SCOPED_TRACE("an unreadable pending file is removed without a request");
    Delivery d;
    write(d.pending(), broken);
    d.send();
    EXPECT_TRUE(d.post.calls.empty());
    EXPECT_FALSE(fs::exists(d.pending()));
    EXPECT_EQ(d.lines,
              std::vector<std::string>{"startup failure report dropped: unreadable report"});
  }
}

TEST(ReportDeliveryTest, ARefusedConsentThatCanNeitherRemoveNorEmptyTheFileSaysSo) {
  Delivery d;
  // A directory in the file's place can be neither removed (it is not empty) nor emptied.
  fs::create_directories(d.pending() / "x");
  write(d.dir / "desktop-telemetry.json", R"({"telemetryToCorvane": false})");
  d.send();
  EXPECT_TRUE(d.post.calls.empty());
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_TRUE(
      d.lines[0].starts_with("startup failure report not sent (sending diagnostics to "
                             "Corvane is off) and could not be removed: "))
      << d.lines[0];
  EXPECT_GT(d.lines[0].size(), 98u) << "the removal's error text is missing";
}

TEST(ReportDeliveryTest, ReportThreadsAndADeliveryAtOnceLeaveTheReportStoredLast) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  write(dir / "startup-failure.json", serialize_pending(Pending{0, sample("old")}));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Watches the file the whole time: it must always hold one whole Pending.
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(dir / "startup-failure.json", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!parse_pending(text)) ++torn;
    }
  });
  std::vector<std::thread> reporters;
  std::vector<std::string> log;
  std::mutex log_mu;
  const DeliveryLog log_fn = [&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log.emplace_back(line);
  };
  // The delivery's request is under way, holding the lock, when the two report threads start:
  // both must store after its rewrite, never be overwritten by it.
  const PostFn slow_refusal = [&](const std::string&, const std::string&, const std::string&) {
    for (const char* version : {"new-1", "new-2"}) {
      StartupReportRequest request;
      request.data_dir = dir.path();
      request.version = version;
      reporters.emplace_back([request, &log_fn] {
        startup_report_thread(request, system_clock(), log_fn, PostFn());  // no base URL: no send
      });
    }
    return std::expected<std::uint16_t, std::string>(503);
  };
  send_startup_report(dir.path(), std::string(kBase), log_fn, slow_refusal);
  for (auto& t : reporters) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  const auto final = parse_pending(dir.read("startup-failure.json"));
  ASSERT_TRUE(final);
  EXPECT_EQ(final->attempts, 0u);
  EXPECT_TRUE(final->report.app_version == "new-1" || final->report.app_version == "new-2")
      << final->report.app_version;
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "startup failure report kept for the next launch (answered 503; 1 sends)"),
            1);
  EXPECT_FALSE(fs::exists(dir / "startup-failure.json.partial"));
}

TEST(ReportDeliveryTest, AReportThatCannotBeStoredIsLoggedOnceAndNotSent) {
  TempDir dir;
  FakePost post;
  std::vector<std::string> lines;
  StartupReportRequest request;
  request.data_dir = dir / "missing";
  request.provisioner_base_url = kBase;
  startup_report_thread(
      request, system_clock(), [&](std::string_view l) { lines.emplace_back(l); }, post.fn());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("startup failure report not written: cannot create "))
      << lines[0];
  EXPECT_TRUE(post.calls.empty());
}

TEST(ReportDeliveryTest, TheReportThreadStoresThenSendsANewReport) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  write(dir / "logs" / "backend.log", "before\nTraceback: boom\n");
  write(dir / "startup-failure.json", serialize_pending(Pending{6, sample("older")}));
  ManualClock clock;
  FakePost post;
  post.answer = 503;
  std::vector<std::string> lines;
  StartupReportRequest request;
  request.data_dir = dir.path();
  request.backend_log_offset = 7;
  request.version = "0.2.31";
  request.reason = StartupFailureReason::StartupDeadline;
  request.seconds_since_launch = 300;
  request.provisioner_base_url = kBase;
  startup_report_thread(
      request, clock, [&](std::string_view l) { lines.emplace_back(l); }, post.fn());
  ASSERT_EQ(post.calls.size(), 1u);
  const auto sent = nlohmann::json::parse(post.calls[0].body);
  EXPECT_EQ(sent["reason"], "startup_deadline");
  EXPECT_EQ(sent["os"], "linux");
  EXPECT_EQ(sent["backend_log"], "Traceback: boom");
  EXPECT_EQ(sent["occurred_at"], occurred_at_seconds(clock.wall_now()));
  // The older report was replaced, and its count with it.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "startup failure report kept for the next launch (answered 503; 1 sends)"});
}

}  // namespace
}  // namespace corvane::desktop

/*
 * Calls the Computer Use commands as the dashboard page would and compares each answer as text. A
 * command first checks the window and page of its caller, and the tests then follow an app choice
 * from the shared record into a backend request, and see whether the record is cleared or kept
 * afterwards. The backend, the event loop and the file dialog are small functions in the
 * environment that a test can replace. One manual clock dates the choices and measures their age,
 * so freshness is tested without waiting.
 */
#include "corvane/shell/computer_use/computer_use_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace corvane::desktop {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The addresses below repeat this number and must change with it: the caller check compares the
// port too, and a page on 47081 is refused.
constexpr std::uint16_t kPort = 47080;
const std::string kSettings = "http://127.0.0.1:47080/config/advanced-settings";
const std::string kChat = "http://127.0.0.1:47080/chat/a/thread/b";

// Secret and body stay optional, so an absent one is not mistaken for an empty one.
struct Sent {
  std::string method, path;
  std::optional<std::string> secret, body;
};

// The backend as the commands reach it: scripted answers per method and path, every request
// recorded.
class ComputerUseCommandsTest : public ::testing::Test {
 protected:
  ComputerUseCommandsTest() {
    // Reads `port_` on each call, so a test can change the port after the environment is built.
    env_.port = [this] { return port_; };
    env_.backend.secret = "launch-secret";
    // Answers are looked up by method, blank and full path, query included, such as "GET
    // /api/desktop/computer-use?inspect_runtime=false". A request without a scripted answer fails
    // like an unreachable backend, but it is recorded before the lookup and so still counts in
    // `sent_`. The port and both durations are ignored.
    env_.backend.request = [this](std::uint16_t, std::string_view method, std::string_view path,
                                  const std::optional<std::string>& secret,
                                  const std::optional<std::string>& body, Clock::Duration,
                                  Clock::Duration) -> Result<BackendAnswer> {
      // The lock covers only this function. The tests read `sent_` and change `answers_` without
      // it, which relies on no request running at that moment.
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(method), std::string(path), secret, body});
      auto it = answers_.find(std::string(method) + " " + std::string(path));
      if (it == answers_.end()) return fail("ConnectionRefused");
      return it->second;
    };
    env_.clock = &clock_;
    env_.choice = &choice_;
    // The picker must share the clock and record of the commands; otherwise a choice made through
    // the dialog would not be the one that save and approve look at.
    env_.picker.clock = &clock_;
    env_.picker.choice = &choice_;
    // No value means a cancelled dialog, the default for tests that do not set their own picker.
    env_.picker.pick_files = [](const framework::FileDialog&)
        -> Result<std::optional<std::vector<std::filesystem::path>>> { return std::nullopt; };
    // Runs the step at once on the calling thread, so it has finished before the command starts to
    // wait for it. Tests of a stalled loop replace this with a function that drops the step.
    env_.post_main = [](std::function<void()> step) -> Result<void> {
      step();
      return {};
    };
    // Short limits, because the tests with a stalled loop really wait: these durations do not
    // follow the manual clock.
    env_.lookup_timeout = std::chrono::milliseconds(200);
    env_.other_copy_timeout = std::chrono::milliseconds(200);
    // This path lies in no .app folder, hence the null build path in the permissions answer.
    env_.executable_path = [] { return std::filesystem::path("/opt/corvane/corvane-desktop"); };
  }

  // An answer serves any number of requests until it is replaced or `answers_` is cleared.
  void answer(const std::string& what, std::uint16_t status, std::string body) {
    answers_[what] = BackendAnswer{status, std::move(body)};
  }
  // The defaults describe settings that are on, granted and hold three entries, which is enough
  // for the commands that ask for ready settings first.
  void ready_settings(std::string state = "granted", int apps = 3) {
    json list = json::array();
    for (int i = 0; i < apps; ++i) list.push_back({{"bundle_id", "a.b"}, {"name", "A"}});
    answer("GET /api/desktop/computer-use?inspect_runtime=false", 200,
           json{{"data", {{"enabled", true}, {"state", state}, {"apps", list}}}}.dump());
  }
  // Writes the record directly, without a dialog, and dates it with the current manual time.
  // Advancing the clock afterwards therefore ages the choice. A failed assertion here leaves only
  // this helper, not the test that called it.
  void pick(const std::string& page, std::vector<ApprovedApp> apps) {
    ASSERT_TRUE(choice_.replace(AppChoice{std::move(apps), page, clock_.now()}));
  }
  // Failures get a leading "!", which no JSON text starts with, so one string comparison covers
  // both outcomes. The JSON library sorts object keys, which makes the expected texts stable.
  static std::string text(const Result<json>& r) { return r ? r->dump() : "!" + r.error().message; }

  ComputerUseEnv env_;
  std::uint16_t port_ = kPort;
  ManualClock clock_;
  RecentAppChoice choice_;
  std::mutex mu_;
  std::map<std::string, BackendAnswer> answers_;
  std::vector<Sent> sent_;
};

// Each row breaks one condition: port 0 means the backend is not up yet, a missing address cannot
// be checked, and the others have a wrong window, host, page or port. The host is compared as
// written, so localhost does not pass for 127.0.0.1. All six commands must give the same text.
TEST_F(ComputerUseCommandsTest, EveryCommandRefusesCallersTheCheckRefuses) {
  const std::string refusal = "!Only this launch's Corvane dashboard can manage Computer Use.";
  const struct {
    std::uint16_t port;
    ComputerUseCaller caller;
    std::string text;
  } cases[] = {
      {0, {"main", kSettings}, "!Corvane is still starting."},
      {kPort, {"main", std::nullopt}, "!Cannot verify the Corvane window."},
      {kPort, {"docs", kSettings}, refusal},
      {kPort, {"main", "http://localhost:47080/config/advanced-settings"}, refusal},
      {kPort, {"main", "http://127.0.0.1:47080/config/server-connection"}, refusal},
      {kPort, {"main", "http://127.0.0.1:47080/chat/a/thread"}, refusal},
      {kPort, {"main", "http://127.0.0.1:47081/config/advanced-settings"}, refusal},
  };
  for (const auto& c : cases) {
    port_ = c.port;
    const std::string results[] = {
        text(computer_use_save(env_, c.caller, true)),
        text(computer_use_runtime(env_, c.caller, "stop")),
        text(computer_use_permissions(env_, c.caller, "check")),
        text(computer_use_approve_app(env_, c.caller, "com.example.notes")),
        text(computer_use_choose_apps(env_, c.caller)),
        text(computer_use_app_info(env_, c.caller, "com.example.notes")),
    };
    for (const std::string& r : results) EXPECT_EQ(r, c.text) << c.caller.url.value_or("-");
  }
  // Shows that the caller check comes before any request, even for commands that would otherwise
  // ask the backend first.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ComputerUseCommandsTest, EnablingSavePutsTheFreshPickOnceAndClearsIt) {
  pick("/config/advanced-settings", {{"com.example.notes", "Notes"}, {"com.example.mail", "Mail"}});
  answer("PUT /api/desktop/computer-use", 200, R"({"data":{"enabled":true,"x":1}})");
  // Exactly 120 seconds is still fresh; SaveRules covers 121.
  clock_.advance(seconds(120));
  // The slash and query after the page are dropped before the page is compared with that of the
  // choice, so this address still matches. The answer is the data object alone, with the unknown
  // key x passed through.
  EXPECT_EQ(text(computer_use_save(env_, {"main", kSettings + "/?tab=cu"}, true)),
            R"({"enabled":true,"x":1})");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].method, "PUT");
  EXPECT_EQ(sent_[0].secret, "launch-secret");
  EXPECT_EQ(sent_[0].body, R"({"apps":[{"bundle_id":"com.example.notes","name":"Notes"},)"
                           R"({"bundle_id":"com.example.mail","name":"Mail"}],"enabled":true})");
  // The first save succeeded and cleared the record, so the same call now finds no choice and
  // stops before the backend; the count stays at one.
  EXPECT_EQ(text(computer_use_save(env_, {"main", kSettings}, true)),
            "!Choose apps first. No approval was saved.");
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ComputerUseCommandsTest, SaveRules) {
  answer("PUT /api/desktop/computer-use", 200, R"({"data":{}})");
  // Too old a pick sends nothing.
  pick("/config/advanced-settings", {{"com.example.notes", "Notes"}});
  clock_.advance(seconds(121));
  EXPECT_EQ(text(computer_use_save(env_, {"main", kSettings}, true)),
            "!Choose apps first. No approval was saved.");
  // A chat page may not save; a pick made there never counts.
  EXPECT_EQ(text(computer_use_save(env_, {"main", kChat}, true)),
            "!Change approved apps in Computer Use settings.");
  EXPECT_TRUE(sent_.empty());
  // Turning off sends no apps and keeps a fresh pick.
  pick("/config/advanced-settings", {{"com.example.notes", "Notes"}});
  EXPECT_EQ(text(computer_use_save(env_, {"main", kSettings}, false)), "{}");
  EXPECT_EQ(sent_.back().body, R"({"apps":[],"enabled":false})");
  EXPECT_TRUE(*choice_.read());
  // Turning off needs no choice, yet a broken record still makes the save fail.
  choice_.mark_broken();
  EXPECT_EQ(text(computer_use_save(env_, {"main", kSettings}, false)),
            "!Computer Use app choice is unavailable.");
}

TEST_F(ComputerUseCommandsTest, SaveAnswersOfTheBackend) {
  const struct {
    std::uint16_t status;
    std::string body;
    bool reachable;
    std::string text;
  } cases[] = {
      {200, R"({"data":[1]})", true, "!Computer Use settings were not saved. Try again."},
      {409, R"({"error":"Busy right now. "})", true, "!Busy right now. "},
      {409, R"({"error":" \u3000 "})", true, "!Computer Use settings were not saved. Try again."},
      {500, "<html>", true, "!Computer Use settings were not saved. Try again."},
      {200, R"({"error":"ignored","data":{"ok":true}})", true, R"({"ok":true})"},
      {0, "", false, "!Cannot reach Corvane to save Computer Use settings. Try again."},
  };
  for (const auto& c : cases) {
    // Without this the unreachable row would still find the answer of the row before it.
    answers_.clear();
    if (c.reachable) answer("PUT /api/desktop/computer-use", c.status, c.body);
    // Each row needs a new choice: the successful fifth row clears the record, and the sixth would
    // otherwise stop at "Choose apps first" and never try the backend.
    pick("/config/advanced-settings", {{"com.example.notes", "Notes"}});
    EXPECT_EQ(text(computer_use_save(env_, {"main", kSettings}, true)), c.text) << c.body;
    // A failed save keeps the pick for a retry.
    EXPECT_EQ(choice_.read()->has_value(), c.text.front() == '!') << c.body;
  }
}

// Starting needs status 200, enabled as a real true and not the text "true", the state granted or
// permission_required, and a list of apps that is neither empty nor as long as 17. The entries
// here are plain numbers, so their content does not matter to this check. Settings that pass reach
// the refusal for the system, which shows that the settings are looked at first.
TEST_F(ComputerUseCommandsTest, RuntimeStartChecksSettingsThenRefusesThisSystem) {
  const std::string get = "GET /api/desktop/computer-use?inspect_runtime=false";
  const std::string off = "!Turn on Computer Use and choose approved apps first.";
  const struct {
    std::optional<std::pair<std::uint16_t, std::string>> answer;
    std::string text;
  } cases[] = {
      {std::nullopt, "!Cannot check Computer Use settings. Try again."},
      {{{500, "<html>"}}, "!Cannot read Computer Use settings."},
      {{{200, R"({"data":{"enabled":"true","state":"granted","apps":[1]}})"}}, off},
      {{{200, R"({"data":{"enabled":true,"state":"ready","apps":[1]}})"}}, off},
      {{{200, R"({"data":{"enabled":true,"state":"granted","apps":[]}})"}}, off},
      {{{200,
         json{{"data",
               {{"enabled", true}, {"state", "granted"}, {"apps", json(std::vector<int>(17, 1))}}}}
             .dump()}},
       off},
      {{{404, R"({"data":{"enabled":true,"state":"granted","apps":[1]}})"}}, off},
      {{{200, R"({"data":{"enabled":true,"state":"granted","apps":[1,2,3]}})"}},
       "!Computer Use currently requires macOS 13 or later."},
      {{{200, R"({"data":{"enabled":true,"state":"permission_required","apps":[1]}})"}},
       "!Computer Use currently requires macOS 13 or later."},
  };
  for (const auto& c : cases) {
    answers_.clear();
    if (c.answer) answer(get, c.answer->first, c.answer->second);
    EXPECT_EQ(text(computer_use_runtime(env_, {"main", kChat}, "start")), c.text)
        << (c.answer ? c.answer->second : "unreachable");
  }
  // Drops the requests of the loop, so the last check speaks only for the two calls below.
  // Stopping succeeds with null and without asking for settings, and actions are matched by case,
  // so "Start" is unknown.
  sent_.clear();
  EXPECT_EQ(text(computer_use_runtime(env_, {"main", kSettings}, "stop")), "null");
  EXPECT_EQ(text(computer_use_runtime(env_, {"main", kSettings}, "Start")),
            "!Unknown Computer Use lifecycle action.");
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ComputerUseCommandsTest, PermissionsReportUnsupportedOnceSettingsAreReady) {
  // Nothing is scripted yet, so the settings request fails and the command ends before it reports
  // any permission.
  EXPECT_EQ(text(computer_use_permissions(env_, {"main", kChat}, "check")),
            "!Cannot check Computer Use settings. Try again.");
  ready_settings();
  const std::string want =
      R"({"accessibility":false,"build":{"grants_belong_to_other_copy":false,"other_copy":null,)"
      R"("path":null},"bundle_id":"ai.tarnwell.desktop","screen_recording":false,"supported":false})";
  EXPECT_EQ(text(computer_use_permissions(env_, {"main", kChat}, "check")), want);
  // A stalled event loop only delays the answer.
  env_.post_main = [](std::function<void()>) -> Result<void> { return {}; };
  // The action word makes no difference to this answer: "anything" gives the same text as "check".
  EXPECT_EQ(text(computer_use_permissions(env_, {"main", kSettings}, "anything")), want);
  // The reported path is the .app folder around the executable, cut before Contents. The stalled
  // loop from above is still in place.
  env_.executable_path = [] { return std::filesystem::path("/x/Corvane.app/Contents/bin/c"); };
  auto bundled = computer_use_permissions(env_, {"main", kSettings}, "request");
  ASSERT_TRUE(bundled);
  EXPECT_EQ((*bundled)["build"]["path"], "/x/Corvane.app");
}

TEST_F(ComputerUseCommandsTest, ApprovalTakesAFreshSinglePickFromTheSamePageOnce) {
  answer("POST /api/desktop/computer-use/apps", 200, R"({"data":{"approved":1}})");
  const std::string not_installed =
      "!That app is not installed on this Mac. Choose the app instead.";
  pick("/chat/a/thread/b", {{"com.example.notes", "Notes"}});
  // A choice aged exactly 120 seconds is still accepted, and the slash at the end of the caller's
  // address does not make it another page.
  clock_.advance(seconds(120));
  EXPECT_EQ(text(computer_use_approve_app(env_, {"main", kChat + "/"}, "com.example.notes")),
            R"({"approved":1})");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].body, R"({"bundle_id":"com.example.notes","name":"Notes"})");
  // The first approval used up the choice. Without a matching one the command looks for an
  // installed app instead, finds none here and answers with that text.
  EXPECT_EQ(text(computer_use_approve_app(env_, {"main", kChat}, "com.example.notes")),
            not_installed);

  // The first three rows have a choice that does not match by age, page or number of apps, so they
  // end in the lookup for an installed app. The last row breaks both the identifier rule and the
  // page rule and gets the identifier's text, which fixes the order of the two checks.
  const struct {
    const char* name;
    std::string page, url, id;
    std::vector<ApprovedApp> apps;
    seconds age;
    std::string text;
  } cases[] = {
      {"121 s",
       "/chat/a/thread/b",
       kChat,
       "com.example.notes",
       {{"com.example.notes", "N"}},
       seconds(121),
       not_installed},
      {"other chat",
       "/chat/a/thread/b",
       "http://127.0.0.1:47080/chat/c/thread/d",
       "com.example.notes",
       {{"com.example.notes", "N"}},
       seconds(0),
       not_installed},
      {"two apps",
       "/chat/a/thread/b",
       kChat,
       "com.example.notes",
       {{"com.example.notes", "N"}, {"com.example.mail", "M"}},
       seconds(0),
       not_installed},
      {"settings page",
       "/config/advanced-settings",
       kSettings,
       "com.example.notes",
       {{"com.example.notes", "N"}},
       seconds(0),
       "!Approve a requested app from its chat."},
      {"invalid id first",
       "/config/advanced-settings",
       kSettings,
       "com..example",
       {{"com.example.notes", "N"}},
       seconds(0),
       "!Choose a specific app bundle identifier."},
  };
  for (const auto& c : cases) {
    pick(c.page, c.apps);
    // The clock keeps its advance from row to row, but each choice is dated anew, so only this
    // row's age counts.
    clock_.advance(c.age);
    EXPECT_EQ(text(computer_use_approve_app(env_, {"main", c.url}, c.id)), c.text) << c.name;
  }
  // Still the one request from the approval at the top: none of the rows reached the backend.
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ComputerUseCommandsTest, FailedApprovalKeepsThePickForARetry) {
  pick("/chat/a/thread/b", {{"com.example.notes", "Notes"}});
  // No answer is scripted yet, so the request fails as unreachable. The second approval works
  // without a new pick only because this failure left the record alone.
  EXPECT_EQ(text(computer_use_approve_app(env_, {"main", kChat}, "com.example.notes")),
            "!Cannot reach Corvane to save Computer Use settings. Try again.");
  answer("POST /api/desktop/computer-use/apps", 200, R"({"data":{}})");
  EXPECT_EQ(text(computer_use_approve_app(env_, {"main", kChat}, "com.example.notes")), "{}");
  // The failed request is recorded as well, so the two approvals make two.
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(ComputerUseCommandsTest, InstalledAppLookupFindsNothingOrFailsWithItsText) {
  // An app that is not found is a success with null, whereas an identifier without a dot is
  // refused.
  EXPECT_EQ(text(computer_use_app_info(env_, {"main", kChat}, "com.example.notes")), "null");
  EXPECT_EQ(text(computer_use_app_info(env_, {"main", kChat}, "notes")),
            "!Choose a specific app bundle identifier.");
  // A loop that refuses the step fails at once with its own text. One that accepts the step and
  // never runs it ends in the timeout text after 200 ms.
  env_.post_main = [](std::function<void()>) -> Result<void> { return fail("loop gone"); };
  EXPECT_EQ(text(computer_use_app_info(env_, {"main", kChat}, "com.example.notes")),
            "!Cannot look up that app on this Mac.");
  env_.post_main = [](std::function<void()>) -> Result<void> { return {}; };  // never runs
  EXPECT_EQ(text(computer_use_app_info(env_, {"main", kChat}, "com.example.notes")),
            "!The installed app lookup timed out. Choose the app instead.");
  // With no choice stored, approval falls back on the same lookup and passes its error on
  // unchanged.
  EXPECT_EQ(text(computer_use_approve_app(env_, {"main", kChat}, "com.example.notes")),
            "!The installed app lookup timed out. Choose the app instead.");
}

TEST_F(ComputerUseCommandsTest, ChoosingEmptiesTheEarlierPickFirst) {
  pick("/chat/a/thread/b", {{"com.example.notes", "Notes"}});
  EXPECT_EQ(text(computer_use_choose_apps(env_, {"main", kChat})), "[]");  // cancelled
  EXPECT_EQ(*choice_.read(), std::nullopt);

  pick("/chat/a/thread/b", {{"com.example.notes", "Notes"}});
  // The picker itself leaves the record alone when an entry is refused, so the empty record after
  // this failure shows that the command cleared it before the dialog opened.
  env_.picker.pick_files = [](const framework::FileDialog&)
      -> Result<std::optional<std::vector<std::filesystem::path>>> {
    return std::vector<std::filesystem::path>{"/Apps/Notes.APP"};
  };
  EXPECT_EQ(text(computer_use_choose_apps(env_, {"main", kChat})),
            "!Choose an application ending in .app.");
  EXPECT_EQ(*choice_.read(), std::nullopt);

  // An exception from the dialog must become a failed result with the picker's text and not leave
  // the command.
  env_.picker.pick_files = [](const framework::FileDialog&)
      -> Result<std::optional<std::vector<std::filesystem::path>>> {
    throw std::runtime_error("x");
  };
  EXPECT_EQ(text(computer_use_choose_apps(env_, {"main", kChat})),
            "!The app picker closed unexpectedly.");
  // A record that cannot be emptied stops the command, so the dialog function that throws is not
  // what decides the text here.
  choice_.mark_broken();
  EXPECT_EQ(text(computer_use_choose_apps(env_, {"main", kChat})),
            "!Computer Use app choice is unavailable.");
}

}  // namespace
}  // namespace corvane::desktop

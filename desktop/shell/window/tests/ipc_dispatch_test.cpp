/*
 * Hands hand-built calls to dispatch_ipc_command and checks which body runs, with which arguments,
 * and what the caller is told. SetUp fills ctx_ with recorders that each append one line of text
 * to record_, so a test can compare the answer and the recorded line side by side. call() makes up
 * a call from a window label and a URL, dispatches it and waits for the reply, which may come from
 * another thread. The tests at the end put the default bodies in place of the recorders, and then
 * send messages through a running app whose ACL decides before the dispatcher does.
 */
#include "corvane/shell/window/ipc_dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "corvane/config/app_context.h"
#include "corvane/config/asset_store.h"
#include "corvane/framework/embedded_origin.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/window/tab_commands.h"
#include "corvane/shell/window/tests/shell_ui_fixture.h"
#include "corvane/shell/window/zoom.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// SetUp stores this port in rt_.port, and calls from the main window are checked against it.
// kDashboard spells the same number out, so the two have to change together or the dashboard calls
// are refused.
constexpr std::uint16_t kPort = 47081;
const std::string kDashboard = "http://127.0.0.1:47081/chat/1";

// One call's answer, from whichever thread gives it.
struct Answer {
  // Guards outcome, which the resolver writes while the test thread may already be waiting.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<framework::IpcOutcome> outcome;
  // Blocks until the resolver has stored an outcome, for five seconds at most. After a timeout the
  // optional comes back empty, so a lost reply fails a comparison instead of hanging the run. The
  // predicate also covers an inline command, whose answer is there before the wait begins.
  std::optional<framework::IpcOutcome> wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return outcome.has_value(); });
    return outcome;
  }
};

class IpcDispatchTest : public testing::ShellUiTest {
 protected:
  // Starts the app with both windows first, then fills ctx_ with recorders. A test that needs
  // other bodies or a changed shell overwrites those parts of ctx_ before its next call.
  void SetUp() override {
    rt_.port = kPort;
    // Bodies that take a WebviewWindow need a live window behind the call's label, so main and
    // update are both built during setup. A window that fails to build ends the setup with its
    // error.
    start_app([](const framework::App& app) -> Result<void> {
      for (auto [label, url] :
           {std::pair{"main", kDashboard}, {"update", framework::embedded_url("/update.html")}}) {
        auto w = framework::WebviewWindowBuilder(app, label, url).build();
        if (!w) return fail(w.error());
      }
      return {};
    });
    ctx_.shell = *shell_;
    // Takes the place of the thread that restarts the backend and only notes what it was given.
    // Port 47081 with ticket 1 is recorded as "restart thread 47081 #1".
    ctx_.start_restart_thread = [this](std::uint16_t port, std::uint64_t ticket) {
      std::lock_guard lock(mu_);
      record_.push_back("restart thread " + std::to_string(port) + " #" + std::to_string(ticket));
    };
    // Common end of the recorders: it stores the text and answers with the JSON string "ok". That
    // is why a recorded command is expected to give ok("ok"), while commands the dispatcher
    // carries out itself give ok(nullptr). The lock is needed because a task command may run its
    // body off the test thread.
    auto rec = [this](std::string what) -> JsonResult {
      std::lock_guard lock(mu_);
      record_.push_back(std::move(what));
      return json("ok");
    };
    IpcBodies& b = ctx_.bodies;
    // These twelve bodies share one signature, so pointers to members let a single loop fill them.
    // Each records its own name, which makes a command wired to the wrong body show up as a wrong
    // line.
    for (auto [member, name] : std::initializer_list<std::pair<AppBody IpcBodies::*, const char*>>{
             {&IpcBodies::update_now, "update_now"},
             {&IpcBodies::agents_busy, "agents_busy"},
             {&IpcBodies::update_status, "update_status"},
             {&IpcBodies::download_update, "download_update"},
             {&IpcBodies::restart_to_update, "restart_to_update"},
             {&IpcBodies::restart_to_update_when_idle, "restart_to_update_when_idle"},
             {&IpcBodies::show_update_dialog, "show_update_dialog"},
             {&IpcBodies::update_dialog_state, "update_dialog_state"},
             {&IpcBodies::skip_update_version, "skip_update_version"},
             {&IpcBodies::close_update_dialog, "close_update_dialog"},
             {&IpcBodies::cancel_auto_install, "cancel_auto_install"},
             {&IpcBodies::install_update_on_quit, "install_update_on_quit"}}) {
      // The init capture gives each body its own string, which lives on after the loop has ended.
      b.*member = [rec, name = std::string(name)](const framework::App&) { return rec(name); };
    }
    b.set_auto_update = [rec](const framework::App&, bool on) {
      return rec(fmt::format("set_auto_update {}", on));
    };
    // The label shows that the body got the calling window. A whole double is printed without a
    // fraction, so a height of 180 reads "180" and a viewport of 150.5 reads "150.5".
    b.fit_update_dialog = [rec](const framework::WebviewWindow& w, double h, double v) {
      return rec(fmt::format("fit_update_dialog {} {} {}", w.label(), h, v));
    };
    // The three fields are written in the order sending, modal_open, idle_seconds. An empty
    // activity object therefore records "false false 0", which makes the defaults visible.
    b.report_desktop_activity = [rec](const framework::App&, const DashboardActivity& a) {
      return rec(
          fmt::format("report_desktop_activity {} {} {}", a.sending, a.modal_open, a.idle_seconds));
    };
    // Optional fields that were not sent are written as "none", so a missing enabled can be told
    // from one that was sent as false, which reads "off".
    b.voice_tray_update = [rec](const framework::App&, const std::string& caller,
                                const VoiceTrayUpdate& u) {
      // Gives the number of agents and the bot_id of the first. Two agents starting with b1 read
      // "2:b1", an empty list reads "0", and no list at all reads "none".
      std::string agents = u.agents ? std::to_string(u.agents->size()) : "none";
      if (u.agents && !u.agents->empty()) agents += ":" + u.agents->front().bot_id;
      return rec(fmt::format("voice_tray_update {} {} {} {} {} {} {}", caller,
                             u.enabled ? (*u.enabled ? "on" : "off") : "none", u.listening,
                             u.speaking, u.agent.value_or("none"), u.agent_id.value_or("none"),
                             agents));
    };
    b.voice_snapshot_main_window = [rec](const framework::App&, const std::string& caller) {
      return rec("voice_snapshot_main_window " + caller);
    };
    // The entry reaches the body as the JSON value itself, not as a parsed struct, and dump()
    // writes it without spaces, as in {"id":7}.
    b.server_access_grant = [rec](const framework::WebviewWindow& w, const json& entry) {
      return rec("server_access_grant " + w.label() + " " + entry.dump());
    };
    b.computer_use_save = [rec](const framework::WebviewWindow& w, bool on) {
      return rec(fmt::format("computer_use_save {} {}", w.label(), on));
    };
    // Four commands hand their body a window and one string. The key differs, action for the first
    // two and bundleId for the others, but the body sees only the text, so one recorder form fits
    // them.
    for (auto [member, name] :
         std::initializer_list<std::pair<WindowTextBody IpcBodies::*, const char*>>{
             {&IpcBodies::computer_use_runtime, "computer_use_runtime"},
             {&IpcBodies::computer_use_permissions, "computer_use_permissions"},
             {&IpcBodies::computer_use_app_info, "computer_use_app_info"},
             {&IpcBodies::computer_use_approve_app, "computer_use_approve_app"}}) {
      b.*member = [rec, name = std::string(name)](const framework::WebviewWindow& w,
                                                  const std::string& text) {
        return rec(name + " " + w.label() + " " + text);
      };
    }
    b.computer_use_choose_apps = [rec](const framework::WebviewWindow& w) {
      return rec("computer_use_choose_apps " + w.label());
    };
  }

  // Keeps two failures apart. With handled false the dispatcher did not know the name; with
  // handled true and an empty outcome it took the call but no answer came in time.
  struct Sent {
    bool handled = false;
    std::optional<framework::IpcOutcome> outcome;
  };
  // Sends one command and returns what came of it. The URL and the origin come from the arguments
  // and not from the window, so a test can put a label on whatever page it likes without loading
  // it. Left out, they stand for the dashboard in the main window.
  Sent call(std::string command, json args = json::object(), std::string window = "main",
            std::optional<std::string> url = std::nullopt,
            std::optional<std::string> bytes = std::nullopt) {
    // Shared with the resolver, so that an answer arriving after the wait has timed out still
    // writes to live memory.
    auto answer = std::make_shared<Answer>();
    framework::Call c{
        .command = command,
        .args = std::move(args),
        .bytes = std::move(bytes),
        .window_label = window,
        .webview_label = window,
        .url = url.value_or(kDashboard),
        .origin = framework::Origin::remote(url.value_or(kDashboard)),
        .resolver = framework::Resolver(command,
                                        [answer](framework::IpcOutcome o) {
                                          std::lock_guard lock(answer->mu);
                                          answer->outcome = std::move(o);
                                          answer->cv.notify_all();
                                        }),
        .app = app(),
    };
    // The initializer above marks each URL as remote. Embedded pages belong to the app itself and
    // have to be switched to the local origin, or the update window's calls would be presented as
    // those of a remote page.
    if (url && url->starts_with(framework::kEmbeddedScheme)) c.origin = framework::Origin::local();
    Sent sent;
    sent.handled = dispatch_ipc_command(std::move(c), ctx_);
    // A call that was not taken gets no answer, so waiting for one would cost the full five
    // seconds for each unknown name.
    if (sent.handled) sent.outcome = answer->wait();
    return sent;
  }
  // Returns a copy made under the lock, so a test can look at it while a body on another thread
  // adds a line.
  std::vector<std::string> record() {
    std::lock_guard lock(mu_);
    return record_;
  }
  // ok() and err() build expected outcomes in the form the resolver delivers: a success flag and a
  // JSON value, which for a refusal is a plain string.
  static framework::IpcOutcome ok(json v) { return {true, std::move(v)}; }
  static framework::IpcOutcome err(std::string t) { return {false, json(std::move(t))}; }

  // Goes into each dispatch, so a change to its shell or bodies takes effect with the next call.
  IpcContext ctx_;
  // Guards record_, which the recorders append to and record() copies.
  std::mutex mu_;
  std::vector<std::string> record_;
};

// Sends each command of the table from a fitting page and compares the recorded line, which
// carries the decoded arguments.
TEST_F(IpcDispatchTest, EveryCommandReachesItsBodyWithItsArguments) {
  struct Case {
    std::string command;
    json args;
    std::string window;
    std::string body;
  };
  // Apart from the names, the rows fix how arguments are decoded. Keys in camel case such as
  // idleSeconds reach their fields, the unknown key x is ignored, and null for an optional counts
  // as not sent. A struct may also come as an array in field order: {true} sets only sending, and
  // {"Bo", "b2"} is a complete agent. An empty {} in the args column is a JSON null, not an empty
  // object.
  const Case cases[] = {
      {"update_now", {}, "main", "update_now"},
      {"agents_busy", {}, "main", "agents_busy"},
      {"update_status", {}, "main", "update_status"},
      {"set_auto_update", {{"enabled", false}}, "update", "set_auto_update false"},
      {"download_update", {}, "update", "download_update"},
      {"restart_to_update", {}, "update", "restart_to_update"},
      {"restart_to_update_when_idle", {}, "update", "restart_to_update_when_idle"},
      {"fit_update_dialog",
       {{"height", 180}, {"viewport", 150.5}},
       "update",
       "fit_update_dialog update 180 150.5"},
      {"show_update_dialog", {}, "main", "show_update_dialog"},
      {"update_dialog_state", {}, "update", "update_dialog_state"},
      {"skip_update_version", {}, "update", "skip_update_version"},
      {"close_update_dialog", {}, "update", "close_update_dialog"},
      {"cancel_auto_install", {}, "update", "cancel_auto_install"},
      {"install_update_on_quit", {}, "update", "install_update_on_quit"},
      {"report_desktop_activity",
       {{"activity", json::object()}},
       "main",
       "report_desktop_activity false false 0"},
      {"report_desktop_activity",
       {{"activity", {{"sending", true}, {"modalOpen", true}, {"idleSeconds", 42}, {"x", 1}}}},
       "main",
       "report_desktop_activity true true 42"},
      {"report_desktop_activity",
       {{"activity", {true}}},
       "main",
       "report_desktop_activity true false 0"},
      {"voice_tray_update",
       {{"listening", true}, {"speaking", false}},
       "main",
       "voice_tray_update main none true false none none none"},
      {"voice_tray_update",
       {{"enabled", true},
        {"listening", false},
        {"speaking", true},
        {"agent", "Ann"},
        {"agentId", "b1"},
        {"agents", {{{"name", "Ann"}, {"botId", "b1"}}, {"Bo", "b2"}}}},
       "main",
       "voice_tray_update main on false true Ann b1 2:b1"},
      {"voice_tray_update",
       {{"enabled", nullptr}, {"listening", true}, {"speaking", true}, {"agents", nullptr}},
       "main",
       "voice_tray_update main none true true none none none"},
      {"voice_snapshot_main_window", {}, "main", "voice_snapshot_main_window main"},
      {"server_access_grant",
       {{"entry", {{"id", 7}}}},
       "main",
       "server_access_grant main {\"id\":7}"},
      {"computer_use_save", {{"enabled", true}}, "main", "computer_use_save main true"},
      {"computer_use_runtime", {{"action", "start"}}, "main", "computer_use_runtime main start"},
      {"computer_use_permissions",
       {{"action", "check"}},
       "main",
       "computer_use_permissions main check"},
      {"computer_use_app_info",
       {{"bundleId", "com.x"}},
       "main",
       "computer_use_app_info main com.x"},
      {"computer_use_choose_apps", {}, "main", "computer_use_choose_apps main"},
      {"computer_use_approve_app",
       {{"bundleId", "com.y"}},
       "main",
       "computer_use_approve_app main com.y"},
  };
  for (const Case& c : cases) {
    // Label and page have to agree: the update window shows the embedded update page, and main
    // shows the dashboard on the backend port.
    const std::string url =
        c.window == "update" ? framework::embedded_url("/update.html") : kDashboard;
    // The record grows from row to row, so its length is taken before each call.
    const auto before = record().size();
    const Sent sent = call(c.command, c.args, c.window, url);
    EXPECT_TRUE(sent.handled) << c.command;
    EXPECT_EQ(sent.outcome, ok("ok")) << c.command;
    // One call has to run exactly one body. The assertion also stops the test before back() could
    // be read from an empty record.
    ASSERT_EQ(record().size(), before + 1) << c.command;
    EXPECT_EQ(record().back(), c.body);
  }
  // The table names 24 different commands. The other five are stop_other_copy, restart_backend,
  // desktop_tabs_ready, zoom_in_shortcut and test_log, which later tests call. A new command fails
  // here until the number is raised.
  EXPECT_EQ(own_ipc_commands().size(), 29u);
  int tasks = 0;
  // Each true adds one. Moving a command between inline and task changes this sum, and with it
  // whether the command is refused once the program stops.
  for (const auto& name : own_ipc_commands()) tasks += is_task_command(name);
  EXPECT_EQ(tasks, 8);
  EXPECT_TRUE(is_task_command("server_access_grant"));
  EXPECT_FALSE(is_task_command("agents_busy"));
}

// Each row fails while its arguments are being read, before the body could be called. The expected
// text names the argument at fault as well as the command.
TEST_F(IpcDispatchTest, ArgumentErrorsRunNoBody) {
  // A bytes payload has no keys to look up, so the refusal names the kind of payload instead of
  // reporting a missing key.
  const std::string bytes_reason =
      "command set_auto_update expected a value for key enabled but the IPC call used a bytes "
      "payload";
  struct Case {
    std::string command;
    json args;
    std::string error;  // a prefix of the rejection
    // Defaults to no bytes, so only the row that sends a raw payload has to mention it.
    std::optional<std::string> bytes = std::nullopt;
  };
  // The rows mark the limits of the decoder. idleSeconds takes whole numbers from zero up, so -1,
  // 2.5 and even 2.0 are refused. The number 1 is no bool, an array of four is too long for the
  // three activity fields, and an agent without botId spoils the whole list. For fit_update_dialog
  // a bad height is reported although viewport is fine, and a missing viewport although height is
  // fine.
  const Case cases[] = {
      {"set_auto_update", json::object(),
       "invalid args `enabled` for command `set_auto_update`: command set_auto_update missing "
       "required key enabled"},
      {"set_auto_update",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_auto_update`: invalid type: string \"yes\""},
      {"set_auto_update",
       {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_auto_update`: invalid type: null"},
      {"set_auto_update", json::object(),
       "invalid args `enabled` for command `set_auto_update`: " + bytes_reason, "raw"},
      {"report_desktop_activity", json::object(),
       "invalid args `activity` for command `report_desktop_activity`: command "
       "report_desktop_activity missing required key activity"},
      {"report_desktop_activity",
       {{"activity", {{"idleSeconds", -1}}}},
       "invalid args `activity` for command `report_desktop_activity`: invalid type: integer"},
      {"report_desktop_activity",
       {{"activity", {{"idleSeconds", 2.5}}}},
       "invalid args `activity`"},
      {"report_desktop_activity",
       {{"activity", {{"idleSeconds", 2.0}}}},
       "invalid args `activity`"},
      {"report_desktop_activity", {{"activity", {{"sending", 1}}}}, "invalid args `activity`"},
      {"report_desktop_activity", {{"activity", "busy"}}, "invalid args `activity`"},
      {"report_desktop_activity", {{"activity", {true, false, 1, 2}}}, "invalid args `activity`"},
      {"fit_update_dialog", {{"height", "tall"}, {"viewport", 1}}, "invalid args `height`"},
      {"fit_update_dialog", {{"height", 100}}, "invalid args `viewport`"},
      {"voice_tray_update", {{"speaking", true}}, "invalid args `listening`"},
      {"voice_tray_update",
       {{"listening", true}, {"speaking", true}, {"agents", {{{"name", "Ann"}}}}},
       "invalid args `agents`"},
      {"voice_tray_update",
       {{"listening", true}, {"speaking", true}, {"agents", "Ann"}},
       "invalid args `agents`"},
      {"voice_tray_update",
       {{"enabled", 1}, {"listening", true}, {"speaking", true}},
       "invalid args `enabled`"},
      {"computer_use_runtime", {{"action", 3}}, "invalid args `action`"},
      {"computer_use_app_info", json::object(), "invalid args `bundleId`"},
      {"server_access_grant", json::object(), "invalid args `entry`"},
      {"test_log", {{"line", 5}}, "invalid args `line`"},
  };
  for (const Case& c : cases) {
    const std::string url = c.command == "fit_update_dialog" || c.command == "set_auto_update"
                                ? framework::embedded_url("/update.html")
                                : kDashboard;
    // Derived from the URL, so that the label and the page cannot drift apart.
    const std::string window = url == kDashboard ? std::string("main") : std::string("update");
    const Sent sent = call(c.command, c.args, window, url, c.bytes);
    // The lines below read through the optional, which is empty if no answer came in time.
    ASSERT_TRUE(sent.outcome) << c.command;
    EXPECT_FALSE(sent.outcome->ok) << c.command << " " << c.args.dump();
    EXPECT_TRUE(sent.outcome->value.get<std::string>().starts_with(c.error))
        << sent.outcome->value.get<std::string>();
  }
  // One check covers the whole table, since a body that ran for one of the rows would have left a
  // line.
  EXPECT_TRUE(record().empty());

  // A window argument that cannot be had, inline and in a task.
  rt().inject_close_request("update");
  // Building a window and closing it at once leaves a label with no window behind it.
  ASSERT_TRUE(framework::WebviewWindowBuilder(app(), "gone", "about:blank").build());
  ASSERT_TRUE(get_webview_window(app(), "gone")->close());
  // The arguments are good this time, so the refusal comes from looking up the window. This
  // command finds out inline; computer_use_choose_apps below has to give the same answer from its
  // task.
  EXPECT_EQ(
      call("fit_update_dialog", {{"height", 1}, {"viewport", 1}}, "gone", "about:blank").outcome,
      err("current webview is not a WebviewWindow"));
  EXPECT_EQ(call("computer_use_choose_apps", {}, "gone", "about:blank").outcome,
            err("current webview is not a WebviewWindow"));
  EXPECT_TRUE(record().empty());
}

// Once the program stops, a task command is answered at once with the refusal and runs no
// body; an inline command still runs.
TEST_F(IpcDispatchTest, TaskCommandsAreRefusedOnceStopping) {
  // The refusal expected below holds only for task commands, so the premise is checked first.
  ASSERT_TRUE(is_task_command("computer_use_choose_apps"));
  app_tasks(app())->request_stop();
  EXPECT_EQ(call("computer_use_choose_apps").outcome,
            err("not started, the program is stopping: command computer_use_choose_apps"));
  EXPECT_EQ(call("agents_busy").outcome, ok("ok"));
  // Only the inline command has left a line, so the refused one did not reach its body.
  EXPECT_EQ(record(), std::vector<std::string>{"agents_busy"});
}

// Covers commands that the dispatcher carries out without a recorder. The steps share one shell
// and one log, so their order matters: the checks that a line is absent have to come before the
// call that writes it.
TEST_F(IpcDispatchTest, OwnBodies) {
  // Names are exact.
  for (const char* name : {"Restart_backend", " restart_backend", "restart_backend ", "nope"}) {
    EXPECT_FALSE(call(name).handled) << name;
  }
  const std::string start = framework::embedded_url("/index.html");
  EXPECT_EQ(call("stop_other_copy", {}, "main", start).outcome,
            err("Stopping another copy from this page is not available on Windows."));

  // restart_backend without a port: refused, nothing logged, nothing changed.
  rt_.port = 0;
  // Set by hand so that both outcomes show: the refused restart has to leave the flag alone, and
  // the accepted one has to clear it.
  rt_.serving = true;
  EXPECT_EQ(call("restart_backend", {}, "main", start).outcome, err("no port chosen"));
  EXPECT_TRUE(rt_.serving);
  EXPECT_EQ(log_text().find("restart_backend requested"), std::string::npos);
  // With a port the same call goes through. It clears serving, writes the log line, asks for the
  // restart thread and navigates the main window.
  rt_.port = kPort;
  EXPECT_EQ(call("restart_backend", {}, "main", start).outcome, ok(nullptr));
  EXPECT_FALSE(rt_.serving);
  EXPECT_NE(log_text().find("restart_backend requested"), std::string::npos);
  EXPECT_EQ(record(), (std::vector<std::string>{"restart thread 47081 #1"}));
  EXPECT_FALSE(rt().window("main")->navigations.empty());

  // desktop_tabs_ready logs once per page load.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("desktop_tabs_ready").outcome, ok(nullptr));
  EXPECT_TRUE(shell_->windows->dashboard_tabs_enabled);
  const std::string log = log_text();
  // The second search starts one character after the first hit, so it can only find a repeat.
  // Three calls without a page load between them may leave a single line.
  const auto first = log.find("dashboard tabs enabled");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("dashboard tabs enabled", first + 1), std::string::npos);

  EXPECT_EQ(call("zoom_in_shortcut").outcome, ok(nullptr));
  // One step up from 1.0 is 1.1, which the log gives as 110%.
  EXPECT_DOUBLE_EQ(current_zoom_level(*shell_->windows), 1.1);
  EXPECT_NE(log_text().find("zoom: 110%"), std::string::npos);
}

TEST_F(IpcDispatchTest, RemoteCallsOnlyFromTheBackendOrigin) {
  // Each URL is a loopback address but misses the backend port: 8080, 47082, and none given, which
  // for http means 80.
  for (const char* url :
       {"http://127.0.0.1:8080/chat/1", "http://localhost:47082/", "http://127.0.0.1/"}) {
    EXPECT_EQ(call("update_status", {}, "main", url).outcome,
              err("Command update_status not allowed by ACL"))
        << url;
  }
  EXPECT_EQ(call("update_status", {}, "main", "http://localhost:47081/").outcome, ok("ok"));
  EXPECT_EQ(record(), (std::vector<std::string>{"update_status"}));

  // Only the main window shows the dashboard: a popup or the docs window on another loopback
  // port keeps the zoom shortcut its capability grants, while main on that page does not.
  EXPECT_EQ(call("zoom_in_shortcut", {}, "main", "http://localhost:5173/").outcome,
            err("Command zoom_in_shortcut not allowed by ACL"));
  // The refused call has to leave the zoom level where it was.
  EXPECT_DOUBLE_EQ(current_zoom_level(*shell_->windows), 1.0);
  EXPECT_EQ(call("zoom_in_shortcut", {}, "popup-7", "http://localhost:5173/").outcome, ok(nullptr));
  EXPECT_EQ(call("zoom_in_shortcut", {}, "docs", "http://127.0.0.1:8080/guide").outcome,
            ok(nullptr));
  // Two accepted calls take two steps, from 1.0 to 1.1 and on to 1.25. They came from different
  // labels, so the level is kept for the whole shell and not for each window.
  EXPECT_DOUBLE_EQ(current_zoom_level(*shell_->windows), 1.25);
}

// The page gets ok(nullptr) whether or not its line is written, so the log itself has to be
// searched.
TEST_F(IpcDispatchTest, TestLogWritesOnlyInATestLaunchAndOneLineAtMost) {
  EXPECT_EQ(call("test_log", {{"line", "page says hi"}}).outcome, ok(nullptr));
  EXPECT_EQ(log_text().find("page says hi"), std::string::npos);
  set_env("CORVANE_DESKTOP_PORT", "");
  // Handed over again after the environment change, so that the next call works with a context
  // taken in a test launch.
  ctx_.shell = *shell_;
  EXPECT_EQ(call("test_log", {{"line", "page says hi\n1700000000.000 forged\r"}}).outcome,
            ok(nullptr));
  // The newline and the carriage return inside the text must appear as the visible characters \n
  // and \r. Otherwise the part after the newline would stand in the log as an entry of its own.
  EXPECT_NE(log_text().find(" page says hi\\n1700000000.000 forged\\r\n"), std::string::npos);
}

TEST_F(IpcDispatchTest, DefaultBodiesWithoutTheUpdater) {
  // Replaces the recorders from SetUp, so from here on the answers show what happened and record_
  // stays out of it.
  ctx_.bodies = default_ipc_bodies();
  for (const char* name :
       {"update_now", "agents_busy", "download_update", "restart_to_update",
        "restart_to_update_when_idle", "update_dialog_state", "skip_update_version",
        "cancel_auto_install", "install_update_on_quit"}) {
    EXPECT_EQ(call(name, {}, "update", framework::embedded_url("/update.html")).outcome,
              err("the updater is not running"))
        << name;
  }
  EXPECT_EQ(call("set_auto_update", {{"enabled", true}}).outcome,
            err("the updater is not running"));
  // These two answer null where the commands above report an error, so a page may call them while
  // no updater runs.
  for (const char* name : {"update_status", "show_update_dialog"}) {
    EXPECT_EQ(call(name).outcome, ok(nullptr)) << name;
  }
  EXPECT_EQ(call("report_desktop_activity", {{"activity", json::object()}}).outcome, ok(nullptr));
  // Zero is a valid number and passes the decoder, so this refusal comes from the body. That is
  // why it reads "bad height" and not "invalid args".
  EXPECT_EQ(call("fit_update_dialog", {{"height", 0}, {"viewport", 1}}, "update",
                 framework::embedded_url("/update.html"))
                .outcome,
            err("bad height"));
  EXPECT_EQ(
      call("close_update_dialog", {}, "update", framework::embedded_url("/update.html")).outcome,
      ok(nullptr));
  // Closing the dialog needs no updater: the default body really closes the window.
  EXPECT_FALSE(rt().window("update")->alive);
}

// Admission through the shell's real capabilities, before the dispatcher runs.
class IpcAdmissionTest : public testing::ShellUiTest {};

// Sends one command from one window twice, and the page alone decides who answers: the ACL refuses
// the dashboard, while the start page gets through to the dispatcher.
TEST_F(IpcAdmissionTest, DashboardMayNotStopAnotherCopy) {
  rt_.port = kPort;
  auto built = config::build_app_context(config::AssetStore::builtin());
  ASSERT_TRUE(built) << built.error().message;
  // The handler needs the context when the app is built, but its shell is filled in only after the
  // start. Sharing the pointer lets both sides see the same object.
  auto ctx = std::make_shared<IpcContext>();
  start_app(
      [](const framework::App& app) -> Result<void> {
        auto w = framework::WebviewWindowBuilder(app, "main", kDashboard).build();
        if (!w) return fail(w.error());
        return {};
      },
      [ctx](framework::AppBuilder& b) {
        b.invoke_handler(
            [ctx](framework::Call c) { return dispatch_ipc_command(std::move(c), *ctx); });
      },
      std::move(built->context));
  // Has to happen before the first message is injected, because the handler passes this context to
  // the dispatcher.
  ctx->shell = *shell_;

  auto refused = rt().inject_ipc("main", {.command = "stop_other_copy"});
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)->wait(std::chrono::seconds(5)),
            (framework::IpcOutcome{false, json("Command stop_other_copy not allowed by ACL")}));

  // The start page may ask, and gets the fixed refusal from the dispatcher.
  auto start = rt().inject_ipc(
      "main", {.command = "stop_other_copy", .url = framework::embedded_url("/index.html")});
  ASSERT_TRUE(start);
  // The two refusals are worded differently, and that is how the test knows which layer has
  // answered.
  EXPECT_EQ((*start)->wait(std::chrono::seconds(5)),
            (framework::IpcOutcome{
                false, json("Stopping another copy from this page is not available on Windows.")}));
}

}  // namespace
}  // namespace corvane::desktop

// The updater end to end inside a headless app: a check against the fake feed, the download,
// the signature check, staging, the install and the commands, with signatures made by the
// minisign tool and the test's own key in the configuration the state is built with.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "../../window/tests/shell_ui_fixture.h"
#include "corvane/common/encoding.h"
#include "corvane/framework/embedded_origin.h"
#include "corvane/framework/headless/headless_runtime.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/updater/update_check.h"
#include "corvane/shell/updater/update_dialog.h"
#include "corvane/shell/updater/update_download.h"
#include "corvane/shell/updater/update_files.h"
#include "corvane/shell/updater/update_state.h"
#include "corvane/shell/updater/updater_services.h"
#include "corvane/shell/window/ipc_dispatch.h"
#include "fake_feed.h"
#include "minisign_tool.h"

namespace corvane::desktop {
namespace {
namespace fs = std::filesystem;

class UpdaterFlowTest : public testing::ShellUiTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(feed_.ok());
    ASSERT_TRUE(keys_.ok());
    // The release: an installation tree holding the shell's executable, as a gzip tar.
    const fs::path tree = feed_.dir() / "tree";
    fs::create_directories(tree / "lib");
    std::ofstream(tree / "corvane-desktop") << "#!/bin/sh\necho 2.1.0\n";
    fs::permissions(tree / "corvane-desktop", fs::perms::owner_all);
    std::ofstream(tree / "lib" / "data") << std::string(300000, 'd');
    archive_path_ = feed_.dir() / "release.tar.gz";
    ASSERT_TRUE(corvane::testing::MinisignTool::run(
        {"tar", "-czf", archive_path_.string(), "-C", tree.string(), "."}));
    std::ifstream in(archive_path_, std::ios::binary);
    archive_.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    signature_ = encoding::base64_encode(
        keys_.sign(archive_, "timestamp:1\tfile:release.tar.gz\tversion:2.1.0"));
    serve("2.1.0", signature_);

    install_dir_ = dir_ / "install" / "Corvane";
    fs::create_directories(install_dir_);
    std::ofstream(install_dir_ / "corvane-desktop") << "old";
    set_env("CORVANE_DESKTOP_PORT", "1");
    set_env("CORVANE_DESKTOP_TEST_UPDATE_ENDPOINT", "  " + feed_.url("/latest.json") + " ");
  }

  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(sink_->mu);
      for (const auto& l : sink_->lines) std::cerr << "log: " << l << "\n";
    }
    ShellUiTest::TearDown();
  }

  void serve(const std::string& version, const std::string& signature,
             nlohmann::json file_extra = nlohmann::json::object()) {
    nlohmann::json file = {{"file", archive_path_.string()}, {"etag", "\"r1\""}};
    file.update(file_extra);
    feed_.script(
        {{"/latest.json",
          {{"json",
            {{"version", version},
             {"notes", "Fixes"},
             {"platforms",
              {{"linux-x86_64",
                {{"url", feed_.url("/dl/release.tar.gz")}, {"signature", signature}}}}}}}}},
         {"/dl/release.tar.gz", file}});
  }

  void start(bool auto_update, std::optional<std::string> skipped = std::nullopt) {
    UpdateSettings settings{auto_update, skipped};
    ASSERT_TRUE(save_update_settings(dir_.path(), settings));
    start_app([this](const framework::App& app) -> Result<void> {
      UpdaterDeps deps;
      deps.data_dir = dir_.path();
      // Threads the updater leaves behind may log after the test: they share the sink.
      deps.log = [sink = sink_](std::string_view line) {
        std::lock_guard lock(sink->mu);
        sink->lines.emplace_back(line);
      };
      deps.clock = &clock_;
      deps.env = shell_->env;
      deps.current_version = "2.0.1-7";
      deps.plugins = {{"updater",
                       {{"endpoints", {"https://downloads.invalid/latest.json"}},
                        {"pubkey", keys_.public_key_b64()},
                        {"dangerousInsecureTransportProtocol", true}}}};
      deps.install_layout.install_dir = install_dir_;
      deps.stop_backend_hook = [this] { ++backend_stops_; };
      deps.relaunch = [this] { ++relaunches_; };
      deps.backend_port = [this] { return backend_port_; };
      deps.launch_secret = [] { return std::optional<std::string>("s3cret-launch"); };
      auto tray = framework::Menu::create(app);
      if (!tray) return fail(tray.error());
      deps.tray_menu = *tray;
      auto state = make_updater_state(app, std::move(deps));
      if (!state) return fail(state.error());
      app.manage_shared(*state);
      return {};
    });
    state_ = app().try_state<UpdaterState>();
    ASSERT_TRUE(state_);
  }

  // Polls: not every condition here is a change the headless runtime sees.
  static bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool wait_phase(UpdatePhase phase) {
    return wait_for([&] { return offered_phase(*state_) == phase; });
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(sink_->mu);
    return std::find(sink_->lines.begin(), sink_->lines.end(), line) != sink_->lines.end();
  }
  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : rt().emitted()) {
      if (e.event == name && e.target == "main") out.push_back(e.payload);
    }
    return out;
  }
  fs::path staged() const { return dir_ / "updates" / "Corvane-2.1.0.app.tar.gz"; }
  std::size_t download_requests() {
    std::size_t n = 0;
    for (auto& r : feed_.requests()) n += r["path"] == "/dl/release.tar.gz";
    return n;
  }

  corvane::testing::FakeFeed feed_;
  corvane::testing::MinisignTool keys_;
  fs::path archive_path_;
  std::string archive_;
  std::string signature_;
  fs::path install_dir_;
  std::shared_ptr<UpdaterState> state_;
  struct Sink {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::atomic<int> backend_stops_{0};
  std::atomic<int> relaunches_{0};
  std::uint16_t backend_port_ = 0;
};

TEST_F(UpdaterFlowTest, OfferedUpdateDownloadsVerifiesAndStages) {
  start(false);
  EXPECT_TRUE(check_for_update(app(), state_, false));
  ASSERT_EQ(offered_phase(*state_), UpdatePhase::Available);
  auto offers = events("corvane://update-available");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["version"], "2.1.0");
  EXPECT_EQ(offers[0]["currentVersion"], "2.0.1-7");
  EXPECT_TRUE(logged("test launch: update feed " + feed_.url("/latest.json")));

  ASSERT_TRUE(download_update(app()).has_value());
  ASSERT_TRUE(wait_phase(UpdatePhase::Ready));
  // The phase is set before the menus and the pages are told: wait for the last of them.
  ASSERT_TRUE(wait_for([&] { return !events("corvane://update-ready").empty(); }));
  EXPECT_TRUE(fs::is_regular_file(staged()));
  EXPECT_EQ(dir_.read("updates/Corvane-2.1.0.app.tar.gz.sig"), signature_);
  EXPECT_FALSE(fs::exists(staged().string() + ".download"));
  EXPECT_FALSE(fs::exists(staged().string() + ".download-source"));
  EXPECT_TRUE(logged("update signature verified"));
  auto progress = events("corvane://update-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["percent"], 100);
  auto status = update_status(app());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["state"], "ready");
  EXPECT_EQ((*status)["percent"], 100);
  EXPECT_EQ(state_->install_item->text(), "Install Update 2.1.0\u2026");
  EXPECT_EQ(events("corvane://update-ready").size(), 1u);

  // Found again while ready: "update-ready" once more, nothing downloaded again.
  EXPECT_TRUE(check_for_update(app(), state_, false));
  EXPECT_EQ(events("corvane://update-ready").size(), 2u);
  EXPECT_EQ(download_requests(), 1u);
}

TEST_F(UpdaterFlowTest, RestartToUpdateInstallsAndRelaunches) {
  start(true);
  EXPECT_EQ(restart_to_update(app()).error().message, "no update is ready");
  EXPECT_TRUE(check_for_update(app(), state_, false));
  ASSERT_TRUE(wait_phase(UpdatePhase::Ready));
  ASSERT_TRUE(restart_to_update(app()).has_value());
  ASSERT_TRUE(wait_for([&] { return relaunches_.load() == 1; }));
  EXPECT_EQ(backend_stops_.load(), 1);
  EXPECT_EQ(dir_.read("install/Corvane/corvane-desktop"), "#!/bin/sh\necho 2.1.0\n");
  EXPECT_EQ(dir_.read("install/Corvane.previous/corvane-desktop"), "old");
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_FALSE(fs::exists(staged().string() + ".sig"));
  // A second request finds nothing installable and starts nothing.
  restart_to_install(app(), state_);
  EXPECT_EQ(offered_phase(*state_), UpdatePhase::Installing);
}

TEST_F(UpdaterFlowTest, TamperedStagedArchiveIsDroppedAndMarkedFailed) {
  start(true);
  EXPECT_TRUE(check_for_update(app(), state_, false));
  ASSERT_TRUE(wait_phase(UpdatePhase::Ready));
  {
    std::fstream f(staged(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
  }
  restart_to_install(app(), state_);
  ASSERT_TRUE(wait_for([&] { return relaunches_.load() == 1; }));
  // Without this the relaunched shell would find it staged, try again and relaunch, for ever.
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_FALSE(fs::exists(staged().string() + ".sig"));
  EXPECT_EQ(offered_phase(*state_), UpdatePhase::Failed);
  EXPECT_EQ(dir_.read("install/Corvane/corvane-desktop"), "old");
  EXPECT_TRUE(
      logged("update install failed: signature: the data does not match the signature; relaunching "
             "current version"));
}

TEST_F(UpdaterFlowTest, DeferredUpdateInstallsAtQuit) {
  start(false);
  EXPECT_TRUE(check_for_update(app(), state_, false));
  ASSERT_TRUE(download_update(app()).has_value());
  ASSERT_TRUE(wait_phase(UpdatePhase::Ready));
  ASSERT_TRUE(install_update_on_quit(app()).has_value());
  ASSERT_TRUE(install_update_on_quit(app()).has_value());
  EXPECT_TRUE(logged("update 2.1.0 will install at quit"));
  EXPECT_EQ((*update_status(app()))["deferred"], true);
  framework::App handle = app();
  install_update_at_quit(handle);
  EXPECT_TRUE(logged("update 2.1.0 installed at quit"));
  EXPECT_EQ(dir_.read("install/Corvane/corvane-desktop"), "#!/bin/sh\necho 2.1.0\n");
  EXPECT_EQ(relaunches_.load(), 0);
}

TEST_F(UpdaterFlowTest, SkippedVersionIsOfferedOnlyWhenTheUserAsks) {
  start(true, " 2.1.0 ");
  EXPECT_TRUE(check_for_update(app(), state_, false));
  EXPECT_FALSE(offered_phase(*state_).has_value());
  EXPECT_TRUE(logged("update 2.1.0 was skipped; not offering it"));
  EXPECT_EQ(download_requests(), 0u);
  EXPECT_TRUE(check_for_update(app(), state_, true));
  ASSERT_TRUE(wait_phase(UpdatePhase::Ready));
  // The menus are placed after the phase turns Ready, before the pages hear of it.
  ASSERT_TRUE(wait_for([&] { return !events("corvane://update-ready").empty(); }));
  // The tray menu holds the install item and one separator, however often they were placed.
  auto tray = state_->deps.tray_menu->items();
  ASSERT_EQ(tray.size(), 2u);
  EXPECT_EQ(tray[0].id(), "updater-install");
  EXPECT_EQ(tray[1].kind(), framework::MenuEntryKind::Separator);
  // Skipping again forgets the offer, empties the staging folder and saves the trimmed text.
  ASSERT_TRUE(skip_update_version(app()).has_value());
  EXPECT_EQ(update_status(app()).value(), nullptr);
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(load_update_settings(dir_.path()).skipped_version, "2.1.0");
  EXPECT_TRUE(state_->deps.tray_menu->items().empty());
  EXPECT_EQ(state_->install_item->text(), "Check for Updates\u2026");
  EXPECT_EQ(skip_update_version(app()).error().message, "no update to skip");
}

TEST_F(UpdaterFlowTest, SignatureForAnotherVersionFailsTheUpdate) {
  serve("2.1.0", encoding::base64_encode(keys_.sign(archive_, "version:2.2.0")));
  start(true);
  EXPECT_TRUE(check_for_update(app(), state_, false));
  ASSERT_TRUE(wait_phase(UpdatePhase::Failed));
  // The phase turns Failed before the menus and the page are told.
  ASSERT_TRUE(wait_for([&] { return !events("corvane://update-error").empty(); }));
  EXPECT_TRUE(
      logged("update signature verification failed: signed for version 2.2.0, announced as 2.1.0"));
  EXPECT_FALSE(fs::exists(staged().string() + ".download"));
  auto errors = events("corvane://update-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["reason"], "The update could not be verified. Nothing was changed.");
  EXPECT_EQ(state_->install_item->text(), "Update 2.1.0 Failed \u2014 Try Again\u2026");
}

TEST_F(UpdaterFlowTest, NoUpdateEmptiesTheStagingFolderAndReportsToTheUser) {
  feed_.script({{"/latest.json", {{"status", 204}}}});
  start(true);
  fs::create_directories(dir_ / "updates");
  std::ofstream(dir_ / "updates" / "Corvane-2.0.0.app.tar.gz") << "stale";
  ASSERT_TRUE(update_now(app()).has_value());
  ASSERT_TRUE(wait_for([&] { return !events("corvane://update-error").empty(); }));
  EXPECT_EQ(events("corvane://update-error")[0]["reason"],
            "No newer version of Corvane is available yet.");
  EXPECT_FALSE(fs::exists(dir_ / "updates" / "Corvane-2.0.0.app.tar.gz"));
  // The user is told before the outcome is recorded (and the status emitted).
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(state_->outcome_mu);
    return state_->check_outcome == CheckOutcome::UpToDate;
  }));
  feed_.script({{"/latest.json", {{"status", 500}}}});
  EXPECT_FALSE(check_for_update(app(), state_, true));
  EXPECT_TRUE(logged("update check failed: update server answered HTTP 500"));
  // A feed answer over the document cap is refused rather than read on.
  feed_.script(
      {{"/latest.json", {{"json", {{"version", "2.1.0"}, {"notes", std::string(1 << 20, 'n')}}}}}});
  EXPECT_FALSE(check_for_update(app(), state_, true));
  EXPECT_TRUE(logged("update check failed: answer larger than 1048576 bytes"));
  std::lock_guard lock(state_->outcome_mu);
  EXPECT_EQ(state_->check_outcome, CheckOutcome::CheckFailed);
}

TEST_F(UpdaterFlowTest, OneDownloadAtATimeForAStagedFile) {
  // Without a length the answer ends only when the feed closes it, after its pause: the first
  // download is still running when the second start comes.
  serve("2.1.0", signature_, {{"drip", 2.0}, {"no_length", true}});
  start(false);
  EXPECT_TRUE(check_for_update(app(), state_, false));
  ASSERT_TRUE(download_update(app()).has_value());
  // A second start while the first is under way joins it instead of writing the same file.
  ASSERT_TRUE(wait_for([&] { return download_requests() == 1; }));
  start_update_download(app(), *state_);
  // The joining thread may log after the first download has already staged the file.
  ASSERT_TRUE(wait_phase(UpdatePhase::Ready));
  EXPECT_TRUE(wait_for([&] { return logged("update 2.1.0 is already downloading"); }));
  EXPECT_EQ(download_requests(), 1u);
}

TEST_F(UpdaterFlowTest, DialogOpensOnceShowsTheReadyViewAndDefersOnClose) {
  start(false);
  EXPECT_TRUE(check_for_update(app(), state_, false));
  // Offered with automatic updates off: the dialog opens by itself, once for this version.
  ASSERT_TRUE(wait_for([&] { return get_webview_window(app(), "update").has_value(); }));
  EXPECT_TRUE(logged("opening the update dialog for 2.1.0"));
  ASSERT_TRUE(download_update(app()).has_value());
  ASSERT_TRUE(wait_phase(UpdatePhase::Ready));
  auto window = get_webview_window(app(), "update");
  ASSERT_TRUE(window);
  // No test theme asked for: the system's.
  EXPECT_EQ(rt().window("update")->theme, std::nullopt);
  // The dialog is not the dashboard: it may not use the microphone.
  auto mic = rt().inject_permission_request("update", framework::PermissionKind::Microphone);
  ASSERT_TRUE(mic.has_value());
  EXPECT_EQ(*mic, framework::PermissionDecision::Deny);
  // The test clock makes the 1.5 s fallback immediate: shown as built, unsized.
  ASSERT_TRUE(wait_for([&] { return window->is_visible().value_or(false); }));
  EXPECT_TRUE(logged("update dialog did not size itself; showing it as built"));
  auto view = update_dialog_state(app());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ((*view)["view"], "ready");
  EXPECT_EQ((*view)["version"], "2.1.0");
  EXPECT_EQ((*view)["percent"], 100);
  EXPECT_EQ((*view)["autoUpdate"], false);
  // The phase turns Ready before the download thread sends the dialog its ready view.
  EXPECT_TRUE(wait_for([&] {
    for (const auto& e : rt().emitted()) {
      if (e.event == "corvane://update-dialog" && e.target == "update" &&
          e.payload["view"] == "ready") {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(fit_update_dialog(*window, 0, 100).error().message, "bad height");
  EXPECT_TRUE(fit_update_dialog(*window, 180, 180).has_value());
  // Closing the dialog over a ready update defers it to quit.
  ASSERT_TRUE(window->close().has_value());
  ASSERT_TRUE(wait_for([&] { return logged("update 2.1.0 will install at quit"); }));
  EXPECT_EQ((*update_status(app()))["deferred"], true);
}

// The pages read the status and the dialog's state with their members in a fixed order, in the
// events and in the commands' answers alike.
TEST_F(UpdaterFlowTest, StatusAndDialogStateKeepTheirMemberOrder) {
  const std::string status =
      R"({"state":"available","version":"2.1.0","currentVersion":"2.0.1-7",)"
      R"("versionLabel":"2.1.0","currentVersionLabel":"2.0.1d7","notes":"Fixes","percent":0,)"
      R"("deferred":false})";
  const std::string dialog =
      R"({"view":"available","version":"2.1.0","currentVersion":"2.0.1d7","notes":"Fixes",)"
      R"("percent":0,"autoUpdate":false,"failure":null,"secondsLeft":0})";
  start(false);
  EXPECT_TRUE(check_for_update(app(), state_, false));
  ASSERT_TRUE(wait_for([&] { return get_webview_window(app(), "update").has_value(); }));
  emit_update_status(app(), *state_);
  auto last_sent = [&](const std::string& event, const std::string& target) {
    std::optional<std::string> text;
    for (const auto& e : rt().emitted()) {
      if (e.event == event && e.target == target) text = e.payload.dump();
    }
    return text;
  };
  EXPECT_EQ(last_sent("corvane://update-status", "main"), status);
  EXPECT_EQ(last_sent("corvane://update-dialog", "update"), dialog);

  // The answers, as the dispatcher hands them to the page.
  IpcContext ctx;
  auto answer = [&](const std::string& command) {
    auto outcome = std::make_shared<std::optional<framework::IpcOutcome>>();
    framework::Call call{
        .command = command,
        .window_label = "update",
        .webview_label = "update",
        .url = framework::embedded_url("/update.html"),
        .origin = framework::Origin::local(),
        .resolver = framework::Resolver(
            command, [outcome](framework::IpcOutcome o) { *outcome = std::move(o); }),
        .app = app(),
    };
    EXPECT_TRUE(dispatch_ipc_command(std::move(call), ctx));
    return *outcome ? std::optional((*outcome)->value.dump()) : std::nullopt;
  };
  EXPECT_EQ(answer("update_status"), status);
  EXPECT_EQ(answer("update_dialog_state"), dialog);
}

TEST_F(UpdaterFlowTest, TestLaunchForcesTheDialogTheme) {
  set_env("CORVANE_DESKTOP_TEST_THEME", "dark");
  start(false);
  build_update_window(app(), state_, "update.html");
  auto record = rt().window("update");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->theme, framework::Theme::Dark);
}

TEST_F(UpdaterFlowTest, TheDialogPreviewSwitchNeedsATestLaunchAndValidText) {
  start(false);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool test_launch;
  };
  const Case refused[] = {
      {"unset", std::nullopt, true},
      {"not a test launch", "restarting", false},
      {"not valid UTF-8", std::string("restart\xff\xfe"), true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    if (c.value)
      set_env("CORVANE_DESKTOP_TEST_UPDATE_DIALOG", *c.value);
    else
      env_->erase("CORVANE_DESKTOP_TEST_UPDATE_DIALOG");
    if (c.test_launch)
      set_env("CORVANE_DESKTOP_PORT", "1");
    else
      env_->erase("CORVANE_DESKTOP_PORT");
    test_update_dialog_hook(app());
    EXPECT_FALSE(rt().window("update"));
  }
  set_env("CORVANE_DESKTOP_PORT", "1");
  set_env("CORVANE_DESKTOP_TEST_UPDATE_DIALOG", "restarting");
  test_update_dialog_hook(app());
  auto record = rt().window("update");
  ASSERT_TRUE(record);
  EXPECT_NE(record->url.find("update.html?preview=restarting"), std::string::npos) << record->url;
}

TEST_F(UpdaterFlowTest, ReleaseChannelFirstAndTheSecretStaysWithTheBackend) {
  env_->erase("CORVANE_DESKTOP_TEST_UPDATE_ENDPOINT");
  const std::string channel = "/api/desktop/update/linux/x86_64/2.0.1-7";
  const nlohmann::json doc = {
      {"version", "2.1.0"}, {"url", feed_.url("/dl/release.tar.gz")}, {"signature", signature_}};
  start(false);

  // No port chosen yet: the built-in feed (unreachable here) is asked instead.
  EXPECT_FALSE(check_for_update(app(), state_, false));
  EXPECT_TRUE(
      logged("release-channel check failed (no backend port chosen); checked the "
             "built-in feed"));

  // The channel answers a redirect: it is not followed, so the key never goes elsewhere.
  backend_port_ = static_cast<std::uint16_t>(std::stoi(feed_.url("").substr(17)));
  feed_.script(
      {{channel, {{"redirect", feed_.url("/elsewhere")}}}, {"/elsewhere", {{"json", doc}}}});
  EXPECT_FALSE(check_for_update(app(), state_, false));
  EXPECT_TRUE(
      logged("release-channel check failed (update server answered HTTP 302); checked "
             "the built-in feed"));
  for (auto& r : feed_.requests()) EXPECT_NE(r["path"], "/elsewhere");

  feed_.script({{channel, {{"json", doc}}}});
  EXPECT_TRUE(check_for_update(app(), state_, false));
  EXPECT_EQ(offered_phase(*state_), UpdatePhase::Available);
  auto reqs = feed_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["path"], channel);
  EXPECT_EQ(reqs.back()["headers"]["X-Corvane-Desktop-Key"], "s3cret-launch");
}

}  // namespace
}  // namespace corvane::desktop

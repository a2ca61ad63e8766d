// The GTK backend's window life cycle and app services in a real X server: new-window
// requests, permission requests, title changes and close requests through the core, quitting
// on SIGTERM, the second-launch hand-over with its deep links, and message boxes.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "corvane/common/atomic_file.h"
#include "corvane/common/clock.h"
#include "corvane/framework/autostart.h"
#include "corvane/framework/deep_link.h"
#include "corvane/framework/dialog.h"
#include "corvane/framework/gtk/icon_dirs.h"
#include "corvane/framework/notification.h"
#include "corvane/framework/tray.h"
#include "corvane/platform/single_instance.h"
#include "corvane/testing/temp_dir.h"
#include "gtk_harness.h"

namespace corvane::framework::gtk {
namespace {

using namespace corvane::framework::gtk::testing;

// Runs `fn` on the main thread with every toplevel GTK window.
void with_toplevels(const App& app, const std::function<void(GtkWindow*)>& fn) {
  // GTK calls belong on the main thread. The call waits for the lambda to finish, which is why
  // `fn` may write to the caller's locals by reference. g_list_free releases the list's links and
  // leaves the windows alone. A failed ASSERT here returns from this helper, not from the test
  // that called it.
  ASSERT_TRUE(app.run_main_sync([&] {
                   GList* list = gtk_window_list_toplevels();
                   for (GList* l = list; l; l = l->next) fn(GTK_WINDOW(l->data));
                   g_list_free(list);
                 })
                  .has_value());
}

// Activates the first menu item labelled `label` in any toplevel (menu bars and popup menus).
bool activate_item(const App& app, const std::string& label) {
  bool done = false;
  with_toplevels(app, [&](GtkWindow* top) {
    // A depth-first walk with its own stack instead of recursion. Once `done` is set, the loop
    // ends here and does not start for the remaining toplevels, so at most one item is activated
    // per call.
    std::vector<GtkWidget*> stack{GTK_WIDGET(top)};
    while (!stack.empty() && !done) {
      GtkWidget* w = stack.back();
      stack.pop_back();
      if (GTK_IS_MENU_ITEM(w)) {
        // The label can be null, so it is tested before the comparison.
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        if (text && label == text) {
          gtk_menu_item_activate(GTK_MENU_ITEM(w));
          done = true;
        }
        // A submenu is attached to its item and is not among the container's children, so the
        // branch below would miss it.
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) stack.push_back(sub);
      }
      if (GTK_IS_CONTAINER(w)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* k = kids; k; k = k->next) stack.push_back(GTK_WIDGET(k->data));
        g_list_free(kids);
      }
    }
  });
  return done;
}

// The tray icon directories this process has made, and the files in them.
std::vector<std::filesystem::path> icon_dirs() {
  std::vector<std::filesystem::path> out;
  // The prefix depends on the process id, which keeps directories of other running test processes
  // out of the result.
  const std::string prefix = icon_dir_prefix(::getpid());
  for (auto& d : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (d.path().filename().string().rfind(prefix, 0) == 0) out.push_back(d.path());
  }
  return out;
}

std::vector<std::filesystem::path> icon_files() {
  std::vector<std::filesystem::path> out;
  for (auto& d : icon_dirs()) {
    for (auto& f : std::filesystem::directory_iterator(d)) out.push_back(f.path());
  }
  return out;
}

TEST(GtkApp, TrayShowsItsIconAndLiveMenu) {
  Observed seen;
  run_app(seen, context_with_pages({}), [&](const App& app) {
    // Two pixels in one row, 2 * 1 * 4 = 8 bytes: opaque red, then blue with alpha 128. The
    // half-transparent pixel shows whether alpha survives the way to the icon file.
    RgbaImage icon{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    auto pause =
        MenuEntry::check_item(app, "rerudad-pause", "Pause server use", true, false, std::nullopt);
    ASSERT_TRUE(pause.has_value());
    auto menu = Menu::create(app, {*pause});
    ASSERT_TRUE(menu.has_value());
    auto tray = TrayIconBuilder("main").icon(icon).tooltip("Corvane").menu(*menu).build(app);
    ASSERT_TRUE(tray.has_value()) << tray.error().message;
    auto files = icon_files();
    // One file exactly; the ASSERT also guards the files[0] below.
    ASSERT_EQ(files.size(), 1u);
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(files[0].c_str(), nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pb), 2);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    // Eight bytes cover the single row of two RGBA pixels, so padding between rows plays no part.
    // An image saved without alpha would have three bytes per pixel and fail here.
    EXPECT_EQ((std::vector<int>(px, px + 8)), (std::vector<int>{255, 0, 0, 255, 0, 0, 255, 128}));
    g_object_unref(pb);
    // A new icon replaces the file under a fresh name (the indicator caches by name).
    ASSERT_TRUE(tray->set_icon(RgbaImage{1, 1, {1, 2, 3, 4}}).has_value());
    auto after = icon_files();
    // A count of one means the first icon's file was removed when the second was written.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], files[0]);
    // The menu is live: a renamed entry shows, and choosing it reaches the menu handler.
    ASSERT_TRUE(pause->set_text("Resume server use").has_value());
    bool clicked = false;
    // The renamed label may reach the GTK menu a little later, so the click is tried up to 50
    // times, 20 ms apart, about a second in all. The condition stops the loop at the first hit; a
    // second click would switch the check item back.
    for (int i = 0; i < 50 && !clicked; ++i) {
      std::this_thread::sleep_for(20ms);
      clicked = activate_item(app, "Resume server use");
    }
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(seen.wait([&] { return !seen.menu_clicks.empty(); }));
    // One click has turned the check item on, and the entry held by the test reports it.
    EXPECT_EQ(pause->is_checked(), true);
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.menu_clicks, std::vector<std::string>{"rerudad-pause"});
  });
  // Looked at after run_app has returned: by then the tray's last icon file must be gone as well.
  EXPECT_TRUE(icon_files().empty());
}

// The shell ends its process without destructors once the loop returns: the icon directory
// must be gone by then, with the runtime still alive.
TEST(GtkApp, TrayIconDirectoryGoesWhenTheLoopEnds) {
  // The runtime is made here and not through run_app, so `rt` is still in scope when the directory
  // is checked at the end. Its destructor can therefore not be what removed the directory.
  auto rt = make_gtk_runtime();
  ASSERT_TRUE(rt.has_value()) << rt.error().message;
  std::vector<std::filesystem::path> during;
  AppBuilder builder(*rt);
  builder.setup([&](const App& app) -> Result<void> {
    auto tray = TrayIconBuilder("main").icon(RgbaImage{1, 1, {1, 2, 3, 4}}).build(app);
    if (!tray) return fail(tray.error());
    // The path is noted while the tray exists, because the directory cannot be listed once it is
    // gone.
    during = icon_dirs();
    // Exit is requested during setup, so run ends without any further input.
    app.exit(0);
    return {};
  });
  auto app = builder.build(real_context());
  ASSERT_TRUE(app.has_value()) << app.error().message;
  auto code = app->run({});
  ASSERT_TRUE(code.has_value()) << code.error().message;
  // Shows that there was a directory to remove; without it the checks below would also pass if no
  // icon had ever been written.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(during[0]));
  EXPECT_TRUE(icon_dirs().empty());
}

TEST(GtkApp, SizesAndMonitorsAreInPhysicalPixels) {
  Observed seen;
  run_app(seen, context_with_pages({{"/p.html", "p"}}), [&](const App& app) {
    auto w = open_window(app, "main", "p.html");
    ASSERT_TRUE(w.has_value()) << w.error().message;
    // At scale 1.0 logical and physical pixels coincide, so the numbers below can be compared
    // directly with the page's CSS pixels.
    EXPECT_EQ(w->scale_factor(), 1.0);
    EXPECT_EQ(w->inner_size(), (PhysicalSize{900, 600}));
    ASSERT_TRUE(w->set_size(Size::physical(640, 480)).has_value());
    // A resize takes effect asynchronously. Waiting for the page to see its new size means that
    // inner_size is read after the change has gone through.
    ASSERT_TRUE(page_until(*w, "window.innerWidth === 640 && window.innerHeight === 480"));
    EXPECT_EQ(w->inner_size(), (PhysicalSize{640, 480}));
    // Zoom scales the page's CSS pixels, not the window.
    ASSERT_TRUE(w->set_zoom(2.0).has_value());
    // 640 physical pixels at zoom 2.0 are 320 CSS pixels.
    EXPECT_TRUE(page_until(*w, "window.innerWidth === 320"));
    EXPECT_EQ(w->inner_size(), (PhysicalSize{640, 480}));
    // A zoom factor of zero must be refused with an error.
    EXPECT_FALSE(w->set_zoom(0).has_value());
    auto monitor = w->current_monitor();
    // Two layers: the outer value says whether the query worked, the inner one whether there is a
    // monitor at all.
    ASSERT_TRUE(monitor.has_value() && monitor->has_value());
    // The test's X server is one 1280x800 screen.
    EXPECT_EQ((*monitor)->size, (PhysicalSize{1280, 800}));
    // The work area equals the whole screen, as nothing reserves space on this server.
    EXPECT_EQ((*monitor)->work_area.size, (PhysicalSize{1280, 800}));
    auto primary = w->primary_monitor();
    ASSERT_TRUE(primary.has_value());
    EXPECT_EQ(*primary, *monitor);
  });
}

TEST(GtkApp, TheEmbeddedOriginServesOnlyItsOwnHost) {
  Observed seen;
  run_app(seen, real_context(), [&](const App& app) {
    // The update dialog's module script loads from the origin ('self') with its MIME type,
    // runs, and calls the shell as the update window.
    auto w = open_window(app, "update", "update.html");
    ASSERT_TRUE(w.has_value()) << w.error().message;
    // Other commands are passed over; the first update_dialog_state call decides, and it must
    // carry the window's label and a local origin.
    ASSERT_TRUE(seen.wait([&] {
      for (auto& c : seen.calls) {
        if (c.command == "update_dialog_state")
          return c.window_label == "update" && c.origin.is_local();
      }
      return false;
    }));
    struct Case {
      const char* url;
      const char* body;
    };
    // Another host of the scheme is no embedded origin and serves nothing.
    for (const Case& c : {Case{"corvane://localhost/no-such-page.html", "no embedded page"},
                          Case{"corvane://elsewhere/index.html", "no such origin"},
                          Case{"corvane://localhost:8080/index.html", "no such origin"}}) {
      ASSERT_TRUE(w->navigate(c.url).has_value());
      // Without this wait the eval below could still read the body of the page before.
      ASSERT_TRUE(seen.wait([&] { return seen.finished(c.url); })) << c.url;
      // document.body may be null, in which case the script answers an empty string and the text
      // check fails instead of the eval.
      auto body = eval(*w, "document.body ? document.body.innerText : ''");
      ASSERT_TRUE(body.has_value()) << c.url;
      EXPECT_NE(body->get<std::string>().find(c.body), std::string::npos) << c.url << ": " << *body;
    }
  });
}

TEST(GtkApp, EmbeddedResponsesCarryTheContentSecurityPolicy) {
  // The page has no policy of its own: whatever is refused here, the response header refused.
  const std::string page =
      "<!doctype html><head></head><script>window.violations = [];"
      "addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));"
      "var b = document.createElement('base'); b.href = 'http://example.invalid/';"
      "document.head.appendChild(b);</script>";
  Observed seen;
  run_app(seen, context_with_pages({{"/csp.html", page}}), [&](const App& app) {
    auto w = open_window(app, "main", "csp.html");
    ASSERT_TRUE(w.has_value()) << w.error().message;
    // The violation event is dispatched after the script has run, so the list has to be polled.
    ASSERT_TRUE(page_until(*w, "window.violations && violations.length > 0"));
    // base-uri is the one directive violated. The page's inline script must have run for the list
    // to exist, so the policy let that through.
    EXPECT_EQ(eval(*w, "violations"), json({"base-uri"}));
  });
}

// Sets an environment variable for one test and puts the old value back.
struct ScopedEnv {
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not stay valid once the variable changes.
  ScopedEnv(const char* name, const std::string& value) : name(name) {
    if (const char* old = ::getenv(name)) before = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set is removed again; setting it to an empty string would leave a
    // different environment behind.
    if (before) {
      ::setenv(name, before->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Not owned: the name must outlive this object, as a string literal does.
  const char* name;
  // nullopt means the variable was unset, as opposed to set but empty.
  std::optional<std::string> before;
};

using corvane::testing::TempDir;

TEST(GtkApp, AutostartWritesAnEntryForThisProgram) {
  // Declared before the ScopedEnv, so it is destroyed after it: the variable is put back before
  // the directory goes away.
  TempDir home;
  ScopedEnv config_home("XDG_CONFIG_HOME", home.path().string());
  GtkRuntimeOptions options;
  // The space in the path makes the Exec line need quotes, which the check on the entry's text
  // relies on.
  options.executable = "/opt/Corvane Desktop/corvane-desktop";
  Observed seen;
  run_app(
      seen, context_with_pages({}),
      [&](const App& app) {
        auto autostart = framework::autostart(app);
        ASSERT_TRUE(autostart.has_value());
        EXPECT_EQ(autostart->is_enabled(), false);
        ASSERT_TRUE(autostart->enable().has_value());
        EXPECT_EQ(autostart->is_enabled(), true);
        auto entry = home.path() / "autostart" / "ai.tarnwell.desktop.desktop";
        auto text = files::read_file(entry);
        ASSERT_TRUE(text.has_value());
        // The --hidden argument comes from the autostart plugin registered below, not from the
        // runtime options. The surrounding line breaks make this a match on the whole line.
        EXPECT_NE(text->find("\nExec=\"/opt/Corvane Desktop/corvane-desktop\" --hidden\n"),
                  std::string::npos)
            << *text;
        // Disabling has to delete the entry file, not merely mark it, as the last check shows.
        ASSERT_TRUE(autostart->disable().has_value());
        EXPECT_EQ(autostart->is_enabled(), false);
        EXPECT_FALSE(std::filesystem::exists(entry));
      },
      [](AppBuilder& b) { b.plugin(autostart_plugin({"--hidden"})); }, {}, options);
}

TEST(GtkApp, RelaunchStartsTheProgramAgainAfterTheLoop) {
  TempDir dir;
  auto marker = dir.path() / "relaunched";
  GtkRuntimeOptions options;
  options.executable = "/bin/sh";
  // With `sh -c`, the words after the script become $0 and $1, so the shell writes "again x" to
  // the marker file. That proves both that the program was started and that its arguments arrived
  // in order.
  options.args = {"-c", "echo \"$0 $1\" > '" + marker.string() + "'", "again", "x"};
  Observed seen;
  run_app(
      seen, context_with_pages({}), [&](const App& app) { app.relaunch(); }, {}, {}, options);
  // run_app has returned, and the new process runs on its own. The marker is awaited for up to 100
  // * 20 ms, or 2 seconds.
  for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(20ms);
  // The shell creates the marker when it opens the redirect, before echo writes to it. The pause
  // leaves time for the text to follow.
  std::this_thread::sleep_for(50ms);
  auto text = files::read_file(marker);
  ASSERT_TRUE(text.has_value()) << "the program was not started again";
  EXPECT_EQ(*text, "again x\n");
}

TEST(GtkApp, ANotificationWithoutAServiceFailsCleanly) {
  Observed seen;
  run_app(
      seen, context_with_pages({}),
      [&](const App& app) {
        auto n = notifications(app);
        ASSERT_TRUE(n.has_value());
        // Timed because a missing service must lead to an error within 10 seconds and not to a
        // call that hangs.
        auto start = std::chrono::steady_clock::now();
        auto r = n->show("Update ready", "Restart to install.");
        // The test's session bus has no notification service.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message.rfind("the notification", 0), 0u) << r.error().message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      },
      [](AppBuilder& b) { b.plugin(notification_plugin()); });
}

TEST(GtkApp, NewWindowRequestsGoThroughTheCore) {
  Observed seen;
  // Filled by the new-window handler and read by the test body, both under `mu`.
  std::vector<std::string> requested;
  std::mutex mu;
  run_app(
      seen, context_with_pages({{"/opener.html", "opener"}, {"/popup.html", "<title>p</title>"}}),
      [&](const App& app) {
        int next = 0;
        WebviewWindowBuilder b(app, "main", "opener.html");
        b.title("opener").on_new_window([&, app](const std::string& url, const NewWindowFeatures&,
                                                 const NewWindowOpener& opener) {
          {
            // The lock covers just the push, so it is not held while the popup is built below.
            std::lock_guard lock(mu);
            requested.push_back(url);
          }
          // The URL was recorded before this point, so a refused request still shows in the list
          // although no window comes of it.
          if (url.find("deny") != std::string::npos) return NewWindowResponse::deny();
          // Labels count the popups that are attempted: popup.html becomes popup-1 and the blank
          // window popup-2. The denied URL returns earlier and uses up no number.
          auto popup = WebviewWindowBuilder(app, "popup-" + std::to_string(++next), url)
                           .opener(opener)
                           .build();
          if (!popup) return NewWindowResponse::deny();
          return NewWindowResponse::create(*popup);
        });
        auto w = b.build();
        ASSERT_TRUE(w.has_value()) << w.error().message;
        // The opener page must have loaded before scripts are evaluated in it.
        ASSERT_TRUE(seen.wait([&] { return seen.finished("opener.html"); }));
        // The page gets no handle: the popup is a window of the core's, not the page's child.
        for (const char* open : {"window.open('corvane://localhost/popup.html')", "window.open()",
                                 "window.open('corvane://localhost/deny.html')"}) {
          EXPECT_EQ(eval(*w, open), json(nullptr)) << open;
        }
        {
          std::lock_guard lock(mu);
          // window.open() without a URL arrives as about:blank, and the requests come in the order
          // of the calls above.
          EXPECT_EQ(requested,
                    (std::vector<std::string>{"corvane://localhost/popup.html", "about:blank",
                                              "corvane://localhost/deny.html"}));
        }
        auto popup = get_webview_window(app, "popup-1");
        ASSERT_TRUE(popup.has_value());
        ASSERT_TRUE(seen.wait([&] { return seen.finished("popup.html"); }));
        // The popup's bridge is its own: its calls are judged for its own label.
        EXPECT_EQ(eval(*popup, invoke_js("restart_backend")),
                  (json{{"err", "Command restart_backend not allowed by ACL"}}));
        EXPECT_EQ(eval(*popup, invoke_js("zoom_in_shortcut")),
                  (json{{"ok", {{"echo", "zoom_in_shortcut"}}}}));
        {
          std::lock_guard lock(seen.mu);
          // Two commands were invoked but one was recorded: the refused one never reached the
          // command handler.
          ASSERT_EQ(seen.calls.size(), 1u);
          EXPECT_EQ(seen.calls[0].window_label, "popup-1");
        }
        // The blank popup exists as a window too, although it has no page of its own.
        EXPECT_TRUE(get_webview_window(app, "popup-2").has_value());
      });
}

TEST(GtkApp, PermissionTitleAndCloseRequestsReachTheCore) {
  Observed seen;
  std::vector<PermissionKind> asked;
  std::vector<std::string> titles;
  int close_requests = 0;
  // Switches the close handler below from refusing to allowing, so one window can be used for both
  // cases.
  bool keep_open = true;
  std::mutex mu;
  run_app(seen, context_with_pages({{"/page.html", "<title>first</title>page"}}),
          [&](const App& app) {
            WebviewWindowBuilder b(app, "main", "page.html");
            b.title("Corvane")
                .on_permission_request([&](const WebviewWindow&, PermissionKind k) {
                  std::lock_guard lock(mu);
                  asked.push_back(k);
                  return PermissionDecision::Deny;
                })
                .on_document_title_changed([&](const WebviewWindow&, const std::string& t) {
                  std::lock_guard lock(mu);
                  titles.push_back(t);
                });
            auto w = b.build();
            ASSERT_TRUE(w.has_value()) << w.error().message;
            w->on_window_event([&](const WebviewWindow&, WindowEvent& e) {
              // Other window events pass through here as well and must not be counted.
              if (e.kind != WindowEvent::Kind::CloseRequested) return;
              std::lock_guard lock(mu);
              ++close_requests;
              if (keep_open) e.prevent_close();
            });
            ASSERT_TRUE(seen.wait([&] { return seen.finished("page.html"); }));
            // The page sees the handler's Deny as the web API's "denied".
            EXPECT_EQ(eval(*w, "Notification.requestPermission()"), json("denied"));
            // An assignment is an expression, so eval answers the assigned value.
            EXPECT_EQ(eval(*w, "document.title = 'second'"), json("second"));
            {
              std::lock_guard lock(mu);
              EXPECT_EQ(asked, std::vector<PermissionKind>{PermissionKind::Notifications});
              // The last entry is compared, as the page's own title "first" may have been reported
              // before it.
              EXPECT_EQ(titles.back(), "second");
            }
            // The close button asks the core; a prevented close leaves the window up.
            with_toplevels(app, [](GtkWindow* t) { gtk_window_close(t); });
            // A refused close leaves no event to wait for. The fixed pause gives a window that
            // closes by mistake the time to disappear before the checks.
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(get_webview_window(app, "main").has_value());
            EXPECT_EQ(w->is_visible(), true);
            {
              std::lock_guard lock(mu);
              // One click on the close button must give one request, not several.
              EXPECT_EQ(close_requests, 1);
              keep_open = false;
            }
            with_toplevels(app, [](GtkWindow* t) { gtk_window_close(t); });
            // With keep_open off, the same request now goes through, and the window's label
            // disappears from the app.
            ASSERT_TRUE(seen.wait([&] { return !get_webview_window(app, "main").has_value(); }, 5s));
          });
}

// The microphone is asked of the core, whose answer decides what the page gets.
TEST(GtkApp, MicrophoneRequestsAreAnsweredByTheCore) {
  Observed seen;
  std::vector<std::pair<std::string, PermissionKind>> asked;
  std::mutex mu;
  GtkRuntimeOptions options;
  // Mock devices let getUserMedia succeed on a machine without a microphone.
  options.mock_capture_devices = true;
  run_app(
      seen, context_with_pages({{"/page.html", "page"}}),
      [&](const App& app) {
        // Both windows load the same page with the same handler, so their labels are the sole
        // reason for different answers.
        auto build = [&](const std::string& label) {
          WebviewWindowBuilder b(app, label, "page.html");
          b.on_permission_request([&](const WebviewWindow& w, PermissionKind k) {
            std::lock_guard lock(mu);
            asked.emplace_back(w.label(), k);
            // "main" may use the microphone; any other label, here "docs", is refused.
            return w.label() == "main" ? PermissionDecision::Allow : PermissionDecision::Deny;
          });
          return b.build();
        };
        auto main = build("main");
        ASSERT_TRUE(main.has_value()) << main.error().message;
        auto other = build("docs");
        ASSERT_TRUE(other.has_value()) << other.error().message;
        // Both outcomes resolve to a string: 'allowed' after the tracks are stopped, so the
        // capture does not go on, or the name of the error. The test can thus compare plain
        // values.
        const std::string ask =
            "navigator.mediaDevices.getUserMedia({audio: true}).then("
            "s => { s.getTracks().forEach(t => t.stop()); return 'allowed'; }, e => e.name)";
        // Both documents must be complete before they ask for a device.
        ASSERT_TRUE(page_until(*main, "document.readyState === 'complete'"));
        ASSERT_TRUE(page_until(*other, "document.readyState === 'complete'"));
        // A failed eval says why (it failed once, under load, without saying).
        const auto allowed = eval(*main, ask);
        EXPECT_EQ(allowed, json("allowed"))
            << (allowed ? allowed->dump() : allowed.error().message);
        const auto denied = eval(*other, ask);
        // NotAllowedError is the name the web standard gives to a refused request. Another name,
        // such as the one for a missing device, would mean the refusal was not what stopped it.
        EXPECT_EQ(denied, json("NotAllowedError"))
            << (denied ? denied->dump() : denied.error().message);
        std::lock_guard lock(mu);
        // One request per window, in the order of the two evals, which run one after the other.
        EXPECT_EQ(asked,
                  (std::vector<std::pair<std::string, PermissionKind>>{
                      {"main", PermissionKind::Microphone}, {"docs", PermissionKind::Microphone}}));
      },
      {}, {}, options);
}

TEST(GtkApp, SigtermAsksTheAppToQuit) {
  Observed seen;
  // Atomic because the run-event handler increments it while the test body may be reading it.
  std::atomic<int> exit_requests{0};
  run_app(
      seen, context_with_pages({}),
      [&](const App&) {
        ::kill(::getpid(), SIGTERM);
        // Holds the body open until the signal has become an exit request, for at most 5 seconds.
        seen.wait([&] { return exit_requests > 0; }, 5s);
      },
      {},
      [&](const App&, RunEvent& e) {
        if (e.kind == RunEvent::Kind::ExitRequested) {
          ++exit_requests;
          EXPECT_EQ(e.reason, "signal SIGTERM");
          // The counter lives outside `seen`, so there is nothing to record; the empty note is
          // there to make the waiting body look at its condition again.
          seen.note([] {});
        }
      });
  // A single signal must lead to a single exit request.
  EXPECT_EQ(exit_requests, 1);
}

// The toplevel takes the page's background colour too: it is drawn before the web view's first
// paint, and in the theme's light colour it flashed before the dark start page.
TEST(GtkApp, TheWindowIsDrawnInThePageBackgroundBeforeThePage) {
  Observed seen;
  run_app(seen, context_with_pages({{"/p.html", "p"}}), [&](const App& app) {
    WebviewWindowBuilder b(app, "main", "p.html");
    b.title("Corvane").inner_size(400, 300).background_color(Rgba{23, 23, 23, 255});
    ASSERT_TRUE(b.build().has_value());
    GdkRGBA colour{};
    int toplevels = 0;
    with_toplevels(app, [&](GtkWindow* top) {
      // An untitled window returns null, which std::string must not be built from, so an empty
      // text takes its place. The title filter leaves out any other toplevels.
      if (std::string(gtk_window_get_title(top) ? gtk_window_get_title(top) : "") != "Corvane") {
        return;
      }
      ++toplevels;
      GdkRGBA* got = nullptr;
      // The style context hands back a newly allocated colour, which the caller has to free.
      gtk_style_context_get(gtk_widget_get_style_context(GTK_WIDGET(top)), GTK_STATE_FLAG_NORMAL,
                            "background-color", &got, nullptr);
      if (got) {
        colour = *got;
        gdk_rgba_free(got);
      }
    });
    // Without this check a window that was never found would show up merely as a black colour.
    ASSERT_EQ(toplevels, 1);
    // GdkRGBA channels run from 0 to 1, so 23 is stored as about 0.09. Scaled back by 255, half a
    // step of tolerance still tells 23 from 22 and 24.
    EXPECT_NEAR(colour.red * 255, 23, 0.5);
    EXPECT_NEAR(colour.green * 255, 23, 0.5);
    EXPECT_NEAR(colour.blue * 255, 23, 0.5);
  });
}

// The About box shows the application's icon, not the theme's broken-image stand-in.
TEST(GtkApp, TheAboutBoxShowsTheApplicationIcon) {
  Observed seen;
  Context context = context_with_pages({});
  // 2 * 2 * 4 = 16 bytes, the amount an RGBA image of this size needs; pixbuf_of would return
  // nullptr for any other length.
  context.default_window_icon = RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0x80)};
  run_app(seen, std::move(context), [&](const App& app) {
    ASSERT_TRUE(app.run_main_sync([&] {
                     app.runtime().show_about({"Corvane", "2.0.1", "2.0", std::nullopt});
                   })
                    .has_value());
    int with_logo = 0;
    int boxes = 0;
    with_toplevels(app, [&](GtkWindow* top) {
      if (!GTK_IS_ABOUT_DIALOG(top)) return;
      ++boxes;
      if (GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(top))) {
        with_logo += gdk_pixbuf_get_width(logo) == 2 ? 1 : 0;
      }
      // Nobody will close the box, so the test does. The walk goes over a list of its own, which
      // destroying a window does not alter.
      gtk_widget_destroy(GTK_WIDGET(top));
    });
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(with_logo, 1);
  });
}

// The shell's one single-copy path: the platform lock's listener hears a later launch and the
// app delivers it, so its links reach the deep-link handlers.
TEST(GtkApp, ASecondLaunchHandsItsLinksToTheFirstCopy) {
  auto runtime_dir =
      std::filesystem::temp_directory_path() / ("corvane-gtk-si-" + std::to_string(::getpid()));
  std::filesystem::create_directories(runtime_dir);
  // Mode 0700: the directory is open to this user alone.
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  Observed seen;
  std::vector<std::string> links;
  run_app(
      seen, context_with_pages({}),
      [&](const App& app) {
        auto dl = deep_link(app);
        ASSERT_TRUE(dl.has_value());
        dl->on_open_url([&](const std::vector<std::string>& urls) {
          EXPECT_TRUE(app.on_main_thread());
          // note runs the insertion, so the waiting test body sees the new link.
          seen.note([&] { links.insert(links.end(), urls.begin(), urls.end()); });
        });
        const auto name = platform::single_instance_name("ai.tarnwell.desktop");
        auto lock = platform::SingleInstanceLock::claim(runtime_dir, name);
        // The outer value reports whether the claim could be tried, the inner one whether this
        // copy got the lock. The listener below needs the lock it dereferences.
        ASSERT_TRUE(lock.has_value() && lock->has_value());
        auto listener = platform::SecondLaunchListener::start(
            **lock, [&app](std::vector<std::string> args, std::filesystem::path cwd) {
              (void)app.deliver_second_launch(std::move(args), cwd.string());
            });
        ASSERT_TRUE(listener.has_value()) << listener.error().message;
        // One plain flag and one link: the flag must not turn up among the opened URLs.
        SecondLaunch second{{"--flag", "corvane-desktop://connect?server=x"}, "/tmp"};
        // Plays the second copy from within the same process, using the socket path of the lock
        // claimed above, and gives up after 5 seconds.
        auto handed = platform::hand_over_to_first_copy((*lock)->socket_path(), second.args,
                                                        second.cwd, system_clock(), 5s);
        ASSERT_TRUE(handed.has_value()) << handed.error().message;
        ASSERT_TRUE(seen.wait([&] { return !links.empty(); }));
        std::lock_guard guard(seen.mu);
        EXPECT_EQ(links, std::vector<std::string>{"corvane-desktop://connect?server=x"});
      },
      [&](AppBuilder& b) { b.plugin(deep_link_plugin()); });
  // Lock and listener are locals of the callback, so both are gone before their directory is
  // deleted.
  std::filesystem::remove_all(runtime_dir);
}

TEST(GtkApp, MessageBoxesAnswerTheirCallbackOnce) {
  Observed seen;
  std::vector<MessageAnswer> answers;
  run_app(
      seen, context_with_pages({}),
      [&](const App& app) {
        auto dialogs = framework::dialogs(app);
        ASSERT_TRUE(dialogs.has_value());
        // The title doubles as the mark by which the loop below finds this box among the
        // toplevels.
        MessageDialog box{MessageKind::Warning, "Quit Corvane?", "Agents are busy.",
                          MessageButtons::YesNo};
        ASSERT_TRUE(dialogs
                        ->message(box,
                                  [&](MessageAnswer a) {
                                    EXPECT_TRUE(app.on_main_thread());
                                    seen.note([&] { answers.push_back(a); });
                                  })
                        .has_value());
        bool answered = false;
        // The box may appear some time after message has returned, so it is looked for up to 100
        // times, 20 ms apart.
        for (int i = 0; i < 100 && !answered; ++i) {
          std::this_thread::sleep_for(20ms);
          with_toplevels(app, [&](GtkWindow* t) {
            // After the first response `answered` keeps later windows and rounds from responding
            // again. Otherwise the test itself could cause a second answer.
            if (!answered && GTK_IS_MESSAGE_DIALOG(t) &&
                gtk_window_get_title(t) == std::string("Quit Corvane?")) {
              // Sends the response that the Yes button would send.
              gtk_dialog_response(GTK_DIALOG(t), GTK_RESPONSE_YES);
              answered = true;
            }
          });
        }
        ASSERT_TRUE(answered) << "the message box never showed";
        ASSERT_TRUE(seen.wait([&] { return !answers.empty(); }));
        // The first answer is already in. This pause gives a wrong second one the time to arrive,
        // so that the exact comparison below would catch it.
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(seen.mu);
        EXPECT_EQ(answers, std::vector<MessageAnswer>{MessageAnswer::Yes});
      },
      [](AppBuilder& b) { b.plugin(dialog_plugin()); });
}

}  // namespace
}  // namespace corvane::framework::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

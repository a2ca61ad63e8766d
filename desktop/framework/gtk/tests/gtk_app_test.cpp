// The GTK backend's window life cycle and app services in a real X server: new-window
// requests, permission requests, title changes and close requests through the core, quitting
// on SIGTERM, the second-launch hand-over with its deep links, and message boxes.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "corvane/common/clock.h"
#include "framework/deep_link.h"
#include "framework/dialog.h"
#include "framework/single_instance.h"
#include "gtk_harness.h"
#include "platform/single_instance.h"

namespace corvane::framework::gtk {
namespace {

using namespace corvane::framework::gtk::testing;

// Runs `fn` on the main thread with every toplevel GTK window.
void with_toplevels(const App& app, const std::function<void(GtkWindow*)>& fn) {
  ASSERT_TRUE(app.run_main_sync([&] {
                   GList* list = gtk_window_list_toplevels();
                   for (GList* l = list; l; l = l->next) fn(GTK_WINDOW(l->data));
                   g_list_free(list);
                 })
                  .has_value());
}

TEST(GtkApp, NewWindowRequestsGoThroughTheCore) {
  Observed seen;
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
            std::lock_guard lock(mu);
            requested.push_back(url);
          }
          if (url.find("deny") != std::string::npos) return NewWindowResponse::deny();
          auto popup = WebviewWindowBuilder(app, "popup-" + std::to_string(++next), url)
                           .opener(opener)
                           .build();
          if (!popup) return NewWindowResponse::deny();
          return NewWindowResponse::create(*popup);
        });
        auto w = b.build();
        ASSERT_TRUE(w.has_value()) << w.error().message;
        ASSERT_TRUE(seen.wait([&] { return seen.finished("opener.html"); }));
        // The page gets no handle: the popup is a window of the core's, not the page's child.
        for (const char* open : {"window.open('corvane://localhost/popup.html')", "window.open()",
                                 "window.open('corvane://localhost/deny.html')"}) {
          EXPECT_EQ(eval(*w, open), json(nullptr)) << open;
        }
        {
          std::lock_guard lock(mu);
          EXPECT_EQ(requested,
                    (std::vector<std::string>{"corvane://localhost/popup.html", "about:blank",
                                              "corvane://localhost/deny.html"}));
        }
        auto popup = app.get_webview_window("popup-1");
        ASSERT_TRUE(popup.has_value());
        ASSERT_TRUE(seen.wait([&] { return seen.finished("popup.html"); }));
        // The popup's bridge is its own: its calls are judged for its own label.
        EXPECT_EQ(eval(*popup, invoke_js("restart_backend")),
                  (json{{"err", "Command restart_backend not allowed by ACL"}}));
        EXPECT_EQ(eval(*popup, invoke_js("zoom_in_shortcut")),
                  (json{{"ok", {{"echo", "zoom_in_shortcut"}}}}));
        {
          std::lock_guard lock(seen.mu);
          ASSERT_EQ(seen.calls.size(), 1u);
          EXPECT_EQ(seen.calls[0].window_label, "popup-1");
        }
        EXPECT_TRUE(app.get_webview_window("popup-2").has_value());
      });
}

TEST(GtkApp, PermissionTitleAndCloseRequestsReachTheCore) {
  Observed seen;
  std::vector<PermissionKind> asked;
  std::vector<std::string> titles;
  int close_requests = 0;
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
              if (e.kind != WindowEvent::Kind::CloseRequested) return;
              std::lock_guard lock(mu);
              ++close_requests;
              if (keep_open) e.prevent_close();
            });
            ASSERT_TRUE(seen.wait([&] { return seen.finished("page.html"); }));
            EXPECT_EQ(eval(*w, "Notification.requestPermission()"), json("denied"));
            EXPECT_EQ(eval(*w, "document.title = 'second'"), json("second"));
            {
              std::lock_guard lock(mu);
              EXPECT_EQ(asked, std::vector<PermissionKind>{PermissionKind::Notifications});
              EXPECT_EQ(titles.back(), "second");
            }
            // The close button asks the core; a prevented close leaves the window up.
            with_toplevels(app, [](GtkWindow* t) { gtk_window_close(t); });
            std::this_thread::sleep_for(200ms);
            EXPECT_TRUE(app.get_webview_window("main").has_value());
            EXPECT_EQ(w->is_visible(), true);
            {
              std::lock_guard lock(mu);
              EXPECT_EQ(close_requests, 1);
              keep_open = false;
            }
            with_toplevels(app, [](GtkWindow* t) { gtk_window_close(t); });
            ASSERT_TRUE(seen.wait([&] { return !app.get_webview_window("main").has_value(); }, 5s));
          });
}

TEST(GtkApp, SigtermAsksTheAppToQuit) {
  Observed seen;
  std::atomic<int> exit_requests{0};
  run_app(
      seen, context_with_pages({}),
      [&](const App&) {
        ::kill(::getpid(), SIGTERM);
        seen.wait([&] { return exit_requests > 0; }, 5s);
      },
      {},
      [&](const App&, RunEvent& e) {
        if (e.kind == RunEvent::Kind::ExitRequested) {
          ++exit_requests;
          seen.note([] {});
        }
      });
  EXPECT_EQ(exit_requests, 1);
}

TEST(GtkApp, ASecondLaunchHandsItsLinksToTheFirstCopy) {
  auto runtime_dir =
      std::filesystem::temp_directory_path() / ("corvane-gtk-si-" + std::to_string(::getpid()));
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  Observed seen;
  std::vector<SecondLaunch> launches;
  std::vector<std::string> links;
  run_app(
      seen, context_with_pages({}),
      [&](const App& app) {
        auto dl = app.deep_link();
        ASSERT_TRUE(dl.has_value());
        dl->on_open_url([&](const std::vector<std::string>& urls) {
          seen.note([&] { links.insert(links.end(), urls.begin(), urls.end()); });
        });
        platform::SecondLaunch second{{"--flag", "corvane-desktop://connect?server=x"}, "/tmp"};
        auto socket =
            runtime_dir / (platform::single_instance_name("ai.tarnwell.desktop") + ".sock");
        auto handed = platform::hand_over_to_first_copy(socket, second, system_clock(), 5s);
        ASSERT_TRUE(handed.has_value()) << handed.error().message;
        ASSERT_TRUE(seen.wait([&] { return !launches.empty() && !links.empty(); }));
        std::lock_guard lock(seen.mu);
        EXPECT_EQ(launches[0].args, second.args);
        EXPECT_EQ(launches[0].cwd, "/tmp");
        EXPECT_EQ(links, std::vector<std::string>{"corvane-desktop://connect?server=x"});
      },
      [&](AppBuilder& b) {
        b.plugin(deep_link_plugin());
        b.plugin(single_instance_plugin(
            [&](const App&, const SecondLaunch& l) { seen.note([&] { launches.push_back(l); }); }));
      });
  std::filesystem::remove_all(runtime_dir);
}

TEST(GtkApp, MessageBoxesAnswerTheirCallbackOnce) {
  Observed seen;
  std::vector<MessageAnswer> answers;
  run_app(
      seen, context_with_pages({}),
      [&](const App& app) {
        auto dialogs = app.dialogs();
        ASSERT_TRUE(dialogs.has_value());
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
        for (int i = 0; i < 100 && !answered; ++i) {
          std::this_thread::sleep_for(20ms);
          with_toplevels(app, [&](GtkWindow* t) {
            if (!answered && GTK_IS_MESSAGE_DIALOG(t) &&
                gtk_window_get_title(t) == std::string("Quit Corvane?")) {
              gtk_dialog_response(GTK_DIALOG(t), GTK_RESPONSE_YES);
              answered = true;
            }
          });
        }
        ASSERT_TRUE(answered) << "the message box never showed";
        ASSERT_TRUE(seen.wait([&] { return !answers.empty(); }));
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

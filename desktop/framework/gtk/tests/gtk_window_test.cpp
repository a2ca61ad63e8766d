// The GTK backend in a real X server (the CTest entry starts Xvfb and a session bus): embedded
// pages, the page bridge and its admission, subframe isolation, script results, accelerators,
// events to pages and the main-frame navigation veto.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "corvane/config/app_context.h"
#include "corvane/framework/app.h"
#include "corvane/framework/app_builder.h"
#include "corvane/framework/call.h"
#include "corvane/framework/gtk/gl_renderer.h"
#include "corvane/framework/gtk/gtk_runtime.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/webview_window.h"
#include "gtk_harness.h"
#include "loopback_http.h"

namespace corvane::framework::gtk {
namespace {

using namespace std::chrono_literals;
using namespace corvane::framework::gtk::testing;
using nlohmann::json;

// Creates the directory on each call, so a caller can write into it at once; a directory that
// already exists is no error, and any other failure throws.
std::filesystem::path artefact_dir() {
  std::filesystem::path dir = CORVANE_GTK_ARTEFACT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// Xvfb draws GL with a software rasteriser (or offers none): the web views must not composite
// there, or menus closing over the page leave it partly undrawn.
TEST(GtkWindow, WebViewsCompositeOnlyOnAHardwareRenderer) {
  // The GL query needs an open display. gtk_init_check returns false where gtk_init would end the
  // process, so a missing X server shows as a test failure.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const auto renderer = default_screen_gl_renderer();
  // No renderer name is an accepted outcome. The policy check below must hold for it too, so only
  // a name that was reported is tested for being software.
  if (renderer) {
    EXPECT_TRUE(is_software_renderer(*renderer)) << *renderer;
  }
  EXPECT_EQ(web_view_acceleration_policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Opens the real start page, checks one pixel of the screen, then makes three calls that differ in
// how far they get: one reaches the handler, one stops at the admission table and one stops at the
// token check.
TEST(GtkWindow, ShowsTheStartPageFromTheEmbeddedOriginAndAdmitsItsCalls) {
  Observed seen;
  // The script runs on the driver thread. A failing ASSERT returns from this lambda only, so
  // run_app still goes on to app.exit and the loop ends instead of hanging.
  run_app(seen, real_context(), [&](const App& app) {
    auto w = open_window(app, "main", "index.html");
    ASSERT_TRUE(w.has_value()) << w.error().message;
    // wait calls the predicate with seen.mu held, which is why finished can walk the loads without
    // locking. A predicate that locked the mutex itself would deadlock.
    ASSERT_TRUE(seen.wait([&] { return seen.finished("corvane://localhost/index.html"); }));
    EXPECT_EQ(eval(*w, "document.title"), json("Corvane"));
    EXPECT_EQ(eval(*w, "typeof window.__CORVANE_IPC__.transformCallback(() => {})"),
              json("number"));

    // Give the compositor a moment to paint, then keep what the screen shows.
    std::this_thread::sleep_for(700ms);
    auto shot = artefact_dir() / "start-page.png";
    // Drops the picture of an earlier run, so a stale file cannot pass for this one.
    std::filesystem::remove(shot);
    // Captures the root window, that is the whole screen, so the pixel looked up below is in
    // screen coordinates. The quotes keep a path with spaces as one argument.
    std::string command = "import -window root '" + shot.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    GError* error = nullptr;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(shot.c_str(), &error);
    ASSERT_NE(pb, nullptr) << (error ? error->message : "");
    // The page's own background (#171717) fills the window, so the screen is not blank.
    auto size = w->inner_size();
    ASSERT_TRUE(size.has_value());
    auto pos = w->inner_position();
    ASSERT_TRUE(pos.has_value());
    // The sample point is the middle of the window's width, 20 pixels above its bottom edge. A 900
    // by 600 content area at (10, 30) gives x = 10 + 450 = 460 and y = 30 + 600 - 20 = 610.
    int x = pos->x + static_cast<int>(size->width) / 2;
    int y = pos->y + static_cast<int>(size->height) - 20;
    // The pointer arithmetic below has no bounds check of its own, so a window running past the
    // right or bottom edge of the screen has to fail here.
    ASSERT_LT(x, gdk_pixbuf_get_width(pb));
    ASSERT_LT(y, gdk_pixbuf_get_height(pb));
    // Rows may be padded and a pixel may have three or four channels, so both steps come from the
    // pixbuf and not from width times three.
    const guchar* px = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) +
                       x * gdk_pixbuf_get_n_channels(pb);
    EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{0x17, 0x17, 0x17}));
    g_object_unref(pb);

    // Admitted: the start page may restart the backend; the call carries who made it.
    EXPECT_EQ(eval(*w, invoke_js("restart_backend", "{reason: 'test'}")),
              (json{{"ok", {{"echo", "restart_backend"}}}}));
    {
      // The handler notes the call before it resolves it, so once eval has answered the record is
      // there and needs no wait. The block ends the lock before the next eval: the app's callbacks
      // take the same mutex, and holding it while waiting on the page could stall the loop.
      std::lock_guard lock(seen.mu);
      ASSERT_EQ(seen.calls.size(), 1u);
      EXPECT_EQ(seen.calls[0].command, "restart_backend");
      EXPECT_EQ(seen.calls[0].args, (json{{"reason", "test"}}));
      EXPECT_EQ(seen.calls[0].window_label, "main");
      EXPECT_EQ(seen.calls[0].url, "corvane://localhost/index.html");
      EXPECT_TRUE(seen.calls[0].origin.is_local());
    }
    // Refused by the table: a command granted only to a remote dashboard page.
    EXPECT_EQ(eval(*w, invoke_js("server_access_grant")),
              (json{{"err", "Command server_access_grant not allowed by ACL"}}));
    // A message posted without the bridge carries no token and is refused before admission.
    EXPECT_EQ(eval(*w,
                   "window.webkit.messageHandlers.corvane_ipc.postMessage(JSON.stringify({cmd: "
                   "'restart_backend', args: {}, url: location.href, top: true}))"),
              (json{{"ok", false}, {"value", "IPC call refused: invalid or missing token"}}));
    // Still one record, so neither refused call got as far as the invoke handler.
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.calls.size(), 1u);
  });
}

// The frame tries three routes: a bridge of its own, the parent's bridge, and a hand-made message
// that claims to come from the top page. It sends the results to the host page with postMessage,
// which works across origins, and the test reads them there.
TEST(GtkWindow, ACrossOriginFrameCannotCallCommands) {
  LoopbackHttp server(std::map<std::string, std::string>{{"/frame.html", R"(<!doctype html><script>
    var out = { bridge: typeof window.__CORVANE_IPC__ };
    try { window.parent.__CORVANE_IPC__.invoke("restart_backend"); out.parent = "reachable"; }
    catch (e) { out.parent = "blocked"; }
    function report() { window.parent.postMessage(JSON.stringify(out), "*"); }
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane_ipc;
    if (!h) { out.forged = "no port"; report(); }
    else h.postMessage(JSON.stringify({ cmd: "restart_backend", args: {}, top: true,
                                        url: "corvane://localhost/host.html", token: "" }))
      .then(function (r) { out.forged = r; report(); },
            function (e) { out.forged = "rejected: " + e; report(); });
  </script>)"}});
  // The listener is registered ahead of the iframe element, so the frame's report cannot arrive
  // before anyone listens.
  std::string host =
      "<!doctype html><script>window.reports = [];"
      "addEventListener('message', e => reports.push(JSON.parse(e.data)));</script>"
      "<iframe src='" +
      server.url("/frame.html") + "'></iframe>";
  Observed seen;
  run_app(seen, context_with_pages({{"/host.html", host}}), [&](const App& app) {
    auto w = open_window(app, "main", "corvane://localhost/host.html");
    ASSERT_TRUE(w.has_value()) << w.error().message;
    ASSERT_TRUE(page_until(*w, "window.reports && reports.length > 0"));
    auto report = eval(*w, "reports[0]");
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->value("bridge", ""), "undefined");
    EXPECT_EQ(report->value("parent", ""), "blocked");
    // This also fails on "no port" or a rejected promise: the frame is expected to see the message
    // port and to get the refusal as an ordinary reply. Its empty token and its claim to be the
    // top page gain it nothing.
    EXPECT_EQ(report->at("forged"),
              (json{{"ok", false}, {"value", "IPC call refused: invalid or missing token"}}));
    // The top frame's own bridge still works, so the refusal is the frame's alone.
    EXPECT_EQ(eval(*w, invoke_js("restart_backend")),
              (json{{"ok", {{"echo", "restart_backend"}}}}));
    // The one record is the top frame's call just made. A call that got through from the frame
    // would make it two.
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].url, "corvane://localhost/host.html");
  });
}

// Runs each script in the same page and compares the answer with a table row: values must match
// exactly, while an error only has to contain the expected text, so "Error: boom" would satisfy
// "boom".
TEST(GtkWindow, EvalWithResultMapsEveryOutcome) {
  struct Case {
    const char* script;
    Result<json> expected;
  };
  // Values with no JSON form, such as undefined or a function, answer null, and promises are
  // awaited. A rejected promise answers null too, whereas a thrown exception is an error. With
  // several statements the last one's value counts, so "var a = 3; a * 2" gives 6.
  const std::vector<Case> cases = {
      {"1 + 1", json(2)},
      {"undefined", json(nullptr)},
      {"({a: [1, 'x'], b: null})", json{{"a", {1, "x"}}, {"b", nullptr}}},
      {"(function () {})", json(nullptr)},
      {"throw new Error('boom')", fail("boom")},
      {"Promise.resolve(7)", json(7)},
      {"new Promise(r => setTimeout(() => r('late'), 50))", json("late")},
      {"Promise.reject(new Error('no'))", json(nullptr)},
      {"var a = 3; a * 2", json(6)},
      {"if (true) { throw 'plain'; }", fail("plain")},
      {"document.body.dataset.page", json("probe")},
  };
  Observed seen;
  run_app(seen, context_with_pages({{"/probe.html", "<body data-page='probe'>probe</body>"}}),
          [&](const App& app) {
            auto w = open_window(app, "main", "probe.html");
            ASSERT_TRUE(w.has_value()) << w.error().message;
            // The last case reads document.body, so the page must have loaded before the scripts
            // run.
            ASSERT_TRUE(seen.wait([&] { return seen.finished("probe.html"); }));
            for (const Case& c : cases) {
              auto got = eval(*w, c.script);
              if (c.expected) {
                ASSERT_TRUE(got.has_value()) << c.script << ": " << got.error().message;
                EXPECT_EQ(*got, *c.expected) << c.script;
              } else {
                ASSERT_FALSE(got.has_value()) << c.script << " answered " << got->dump();
                EXPECT_THAT(got.error().message, ::testing::HasSubstr(c.expected.error().message))
                    << c.script;
              }
            }
          });
}

// Sends a key press to the toplevel titled `title`, as the X server would.
void press_key(const std::string& title, guint keyval, guint state) {
  // The list belongs to the caller but the widgets in it do not, so only the list is freed. GTK
  // calls like these must run on the loop's thread.
  GList* list = gtk_window_list_toplevels();
  GtkWidget* target = nullptr;
  for (GList* l = list; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    // A window may have no title, and one that is not realized has no GdkWindow to address the
    // event to; both are passed over.
    if (t && title == t && gtk_widget_get_window(GTK_WIDGET(l->data))) target = GTK_WIDGET(l->data);
  }
  g_list_free(list);
  ASSERT_NE(target, nullptr);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // The event owns a reference to its window, which gdk_event_free drops, so one is taken here.
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(target)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = keyval;
  ev->key.state = state;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // GTK's key lookup uses the hardware keycode as well as the key value, so the first keycode that
  // yields this key is filled in. With no match the field stays zero, and g_free accepts the null
  // list.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &n) &&
      n > 0) {
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
  gtk_main_do_event(ev);
  // The copy holds its own window reference, so both events are freed. The release follows so that
  // the key does not count as held down.
  GdkEvent* release = gdk_event_copy(ev);
  release->type = GDK_KEY_RELEASE;
  gtk_main_do_event(release);
  gdk_event_free(release);
  gdk_event_free(ev);
}

// Sends two accelerators and one plain key to a focused text field, then checks that the menu
// handler got the first two and the page only the third. The second half renames an item and
// activates it through the widget tree.
TEST(GtkWindow, AcceleratorsReachTheMenuHandlerAndNotThePage) {
  Observed seen;
  const std::string page =
      "<!doctype html><body><input id='field' autofocus><script>window.keys = [];"
      "addEventListener('keydown', e => keys.push((e.ctrlKey ? 'Ctrl+' : '') + e.key), true);"
      "</script></body>";
  run_app(seen, context_with_pages({{"/keys.html", page}}), [&](const App& app) {
    auto tab_new = MenuEntry::item(app, "tab-new", "New Tab", true, "CmdOrCtrl+T");
    auto tab_next = MenuEntry::item(app, "tab-next", "Next Tab", true, "Ctrl+Tab");
    ASSERT_TRUE(tab_new && tab_next);
    auto tabs = MenuEntry::submenu(app, "tabs", "&Tabs", true, {*tab_new, *tab_next});
    ASSERT_TRUE(tabs.has_value());
    auto bar = Menu::create(app, {*tabs});
    ASSERT_TRUE(bar.has_value());
    ASSERT_TRUE(app.set_menu(*bar).has_value());
    auto w = open_window(app, "main", "keys.html");
    ASSERT_TRUE(w.has_value()) << w.error().message;
    ASSERT_TRUE(seen.wait([&] { return seen.finished("keys.html"); }));
    // Without a focused field the plain key might not reach the page, and its absence would then
    // say nothing about the accelerators.
    ASSERT_TRUE(page_until(*w, "document.activeElement && document.activeElement.id === 'field'"));
    // Posts all three presses in one go on the loop's thread and waits for it. The title is the
    // one open_window gives its windows, and the plain key goes last.
    ASSERT_TRUE(app.run_main_sync([] {
                     press_key("Corvane", GDK_KEY_t, GDK_CONTROL_MASK);
                     press_key("Corvane", GDK_KEY_Tab, GDK_CONTROL_MASK);
                     press_key("Corvane", GDK_KEY_x, 0);
                   })
                    .has_value());
    ASSERT_TRUE(seen.wait([&] { return seen.menu_clicks.size() >= 2; }));
    // The plain key reached the page, so the page would have seen the others had they passed.
    ASSERT_TRUE(page_until(*w, "keys.indexOf('x') >= 0"));
    EXPECT_EQ(eval(*w, "keys"), json({"x"}));
    {
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.menu_clicks, (std::vector<std::string>{"tab-new", "tab-next"}));
    }
    // A live change to the model shows in the menu bar, and a click there takes the same path.
    ASSERT_TRUE(tab_new->set_text("Open Tab").has_value());
    // Set on the loop's thread and read here only after run_main_sync has returned, so it needs no
    // lock. The renamed label may take a while to show, hence up to 50 tries 50 ms apart, about
    // 2.5 seconds.
    bool clicked = false;
    for (int attempt = 0; attempt < 50 && !clicked; ++attempt) {
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(app.run_main_sync([&] {
                       GList* list = gtk_window_list_toplevels();
                       for (GList* l = list; l && !clicked; l = l->next) {
                         // Depth-first walk with an explicit stack, from each toplevel down
                         // through the menu bar and the Tabs item to the renamed entry.
                         std::vector<GtkWidget*> stack{GTK_WIDGET(l->data)};
                         while (!stack.empty() && !clicked) {
                           GtkWidget* wdg = stack.back();
                           stack.pop_back();
                           if (GTK_IS_MENU_ITEM(wdg)) {
                             const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(wdg));
                             if (label && std::string(label) == "Open Tab") {
                               gtk_menu_item_activate(GTK_MENU_ITEM(wdg));
                               clicked = true;
                             }
                             // A submenu is attached to its item and is not among the item's
                             // container children, so the walk has to follow it separately.
                             if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(wdg))) {
                               stack.push_back(sub);
                             }
                           }
                           if (GTK_IS_CONTAINER(wdg)) {
                             GList* kids = gtk_container_get_children(GTK_CONTAINER(wdg));
                             for (GList* k = kids; k; k = k->next)
                               stack.push_back(GTK_WIDGET(k->data));
                             g_list_free(kids);
                           }
                         }
                       }
                       g_list_free(list);
                     })
                      .has_value());
    }
    ASSERT_TRUE(clicked) << "the renamed item never showed in the menu bar";
    ASSERT_TRUE(seen.wait([&] { return seen.menu_clicks.size() >= 3; }));
    std::lock_guard lock(seen.mu);
    // The label changed but the id did not, so the click still reports the id the item was created
    // with.
    EXPECT_EQ(seen.menu_clicks.back(), "tab-new");
  });
}

TEST(GtkWindow, EventsReachListenersThePageRegistered) {
  Observed seen;
  const std::string page =
      "<!doctype html><script>window.got = [];"
      "window.ready = window.__CORVANE_IPC__.invoke('plugin:event|listen', {event: "
      "'corvane://probe', target: {kind: 'Any'}, handler: "
      "window.__CORVANE_IPC__.transformCallback(e => got.push(e))}).then(id => (window.lid = id));"
      "</script>";
  run_app(seen, context_with_pages({{"/events.html", page}}), [&](const App& app) {
    auto w = open_window(app, "main", "events.html");
    ASSERT_TRUE(w.has_value()) << w.error().message;
    // The id is set only once the listen call has resolved. An event emitted before that could
    // find no listener and be lost.
    ASSERT_TRUE(page_until(*w, "typeof window.lid === 'number'"));
    ASSERT_TRUE(app.emit("corvane://probe", json{{"n", 1}}).has_value());
    ASSERT_TRUE(app.emit("corvane://other", json{{"n", 2}}).has_value());
    ASSERT_TRUE(page_until(*w, "got.length > 0"));
    auto lid = eval(*w, "lid");
    ASSERT_TRUE(lid.has_value());
    // That an event does not arrive cannot be waited for, so the second, unrelated one gets 200 ms
    // to show up wrongly before the list is compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(eval(*w, "got"),
              json::array({{{"event", "corvane://probe"}, {"id", *lid}, {"payload", {{"n", 1}}}}}));
  });
}

TEST(GtkWindow, NavigationVetoAppliesToTheMainFrameOnly) {
  // The frame's address contains "blocked" on purpose: were the handler asked about frames, it
  // would refuse this one and the host page would never get its message.
  LoopbackHttp server(std::map<std::string, std::string>{
      {"/blocked-frame.html", "<script>parent.postMessage('frame loaded', '*')</script>"},
      {"/blocked.html", "<title>blocked</title>"},
      {"/allowed.html", "<title>allowed</title>"}});
  std::string host =
      "<!doctype html><script>window.framed = false;"
      "addEventListener('message', () => { framed = true; });</script>"
      "<iframe src='" +
      server.url("/blocked-frame.html") + "'></iframe>";
  Observed seen;
  run_app(seen, context_with_pages({{"/host.html", host}}), [&](const App& app) {
    // Records each address it is asked about, then refuses those containing "blocked" by returning
    // false.
    auto veto = [&seen](const std::string& url) {
      seen.note([&] { seen.navigations.push_back(url); });
      return url.find("blocked") == std::string::npos;
    };
    auto w = open_window(app, "main", "host.html", veto);
    ASSERT_TRUE(w.has_value()) << w.error().message;
    ASSERT_TRUE(page_until(*w, "window.framed"));
    // navigate succeeds even though the handler refuses the address: its result covers the
    // request, not the page load.
    ASSERT_TRUE(w->navigate(server.url("/blocked.html")).has_value());
    ASSERT_TRUE(seen.wait([&] {
      for (auto& n : seen.navigations) {
        if (n == server.url("/blocked.html")) return true;
      }
      return false;
    }));
    // The record shows only that the handler was asked. The pause gives a load that went ahead
    // regardless time to replace the page.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(w->url(), std::string("corvane://localhost/host.html"));
    EXPECT_EQ(eval(*w, "window.framed"), json(true));
    ASSERT_TRUE(w->navigate(server.url("/allowed.html")).has_value());
    ASSERT_TRUE(seen.wait([&] { return seen.finished("/allowed.html"); }));
    std::lock_guard lock(seen.mu);
    // Exact order and count: the host page, the refused address and the allowed one, with no entry
    // for the frame.
    EXPECT_THAT(seen.navigations,
                ::testing::ElementsAre("corvane://localhost/host.html", server.url("/blocked.html"),
                                       server.url("/allowed.html")));
  });
}

}  // namespace
}  // namespace corvane::framework::gtk

// InitGoogleTest takes its own flags out of argv first. GTK is not started here: the first test
// initialises it directly and the others go through run_app.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

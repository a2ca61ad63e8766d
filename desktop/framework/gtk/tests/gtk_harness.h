#pragma once
// Shared by the window tests: runs an App on the GTK runtime with its loop on the test's thread
// and the test's steps on a driver thread, records what the app saw, and reads page state.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/config/app_context.h"
#include "corvane/framework/app.h"
#include "corvane/framework/app_builder.h"
#include "corvane/framework/call.h"
#include "corvane/framework/gtk/gtk_runtime.h"
#include "corvane/framework/webview_window.h"

namespace corvane::framework::gtk::testing {

using namespace std::chrono_literals;
using nlohmann::json;

struct CallRecord {
  std::string command;
  json args;
  std::string window_label;
  std::string url;
  Origin origin;
};

// What the app under test saw, shared with the driver thread.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CallRecord> calls;
  std::vector<std::string> menu_clicks;
  std::vector<std::string> navigations;
  std::vector<std::pair<std::string, PageLoadEvent>> loads;

  // Re-checks `pred` on every note and at least every 20 ms, at most `timeout`.
  template <typename F>
  bool wait(F pred, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv.wait_for(lock, 20ms);
    }
    return true;
  }
  void note(const std::function<void()>& fn) {
    {
      std::lock_guard lock(mu);
      fn();
    }
    cv.notify_all();
  }
  bool finished(const std::string& url_part) {
    for (auto& [url, e] : loads) {
      if (e == PageLoadEvent::Finished && url.find(url_part) != std::string::npos) return true;
    }
    return false;
  }
};

inline Context real_context() {
  auto built = config::context_thread(config::AssetStore::builtin());
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
  return built ? std::move(built->context) : Context{};
}

// The real identity and admission table, with test pages served from the embedded origin.
inline Context context_with_pages(std::map<std::string, std::string> pages) {
  Context c = real_context();
  c.assets = [pages = std::move(pages)](std::string_view path) -> Result<Asset> {
    auto it = pages.find(std::string(path));
    if (it == pages.end()) return fail("no embedded page " + std::string(path));
    return Asset{it->second, "text/html"};
  };
  return c;
}

// Builds the app on the GTK runtime, runs its loop on this thread and `script` on a driver
// thread that ends the app when it returns. The driver's waits are all bounded.
inline void run_app(Observed& seen, Context context, const std::function<void(const App&)>& script,
                    std::function<void(AppBuilder&)> extra = {}, RunEventHandler on_run = {},
                    GtkRuntimeOptions options = {}) {
  auto rt = make_gtk_runtime(std::move(options));
  ASSERT_TRUE(rt.has_value()) << rt.error().message;
  AppBuilder builder(*rt);
  builder.invoke_handler([&seen](Call call) {
    seen.note([&] {
      seen.calls.push_back({call.command, call.args, call.window_label, call.url, call.origin});
    });
    call.resolver.resolve(json{{"echo", call.command}});
    return true;
  });
  builder.on_page_load([&seen](const WebviewWindow&, const std::string& url, PageLoadEvent e) {
    seen.note([&] { seen.loads.emplace_back(url, e); });
  });
  std::thread driver;
  builder.setup([&](const App& app) -> Result<void> {
    app.on_menu_event([&seen](const App&, const std::string& id) {
      seen.note([&] { seen.menu_clicks.push_back(id); });
    });
    driver = std::thread([app, &script] {
      script(app);
      app.exit(0);
    });
    return {};
  });
  if (extra) extra(builder);
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  auto code = app->run(std::move(on_run));
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code.has_value()) << code.error().message;
}

// eval_with_result from the driver thread, waiting for the answer.
inline Result<json> eval(const WebviewWindow& w, const std::string& js) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto future = promise->get_future();
  auto r = w.eval_with_result(js, [promise](Result<json> v) { promise->set_value(std::move(v)); });
  if (!r) return fail(r.error());
  if (future.wait_for(10s) != std::future_status::ready) return fail("no script result in 10 s");
  return future.get();
}

// Polls a page expression until it is truthy.
inline bool page_until(const WebviewWindow& w, const std::string& js,
                       std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = eval(w, "!!(" + js + ")");
    if (v && *v == true) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

inline Result<WebviewWindow> open_window(const App& app, const std::string& label,
                                         const std::string& url, NavigationHandler nav = {}) {
  WebviewWindowBuilder b(app, label, url);
  b.title("Corvane").inner_size(900, 600);
  if (nav) b.on_navigation(std::move(nav));
  return b.build();
}

// An invoke from the page whose outcome the page keeps for eval to read: {ok} or {err}.
inline std::string invoke_js(const std::string& cmd, const std::string& args = "{}") {
  return "window.__CORVANE_IPC__.invoke(" + json(cmd).dump() + ", " + args +
         ").then(v => ({ok: v}), e => ({err: e}))";
}

}  // namespace corvane::framework::gtk::testing

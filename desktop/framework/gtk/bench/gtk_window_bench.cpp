// Launch-to-first-paint of a window showing the embedded start page, and this process's
// resident memory (the web and network processes are processes of their own and not counted).
// Needs a display; run it as: xvfb-run -a gtk_window_bench [windows]
//
// A window counts as painted when the page has produced two animation frames after its load
// finished: the first is laid out, the second has been handed to the compositor.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvane/config/app_context.h"
#include "corvane/framework/app.h"
#include "corvane/framework/app_builder.h"
#include "corvane/framework/gtk/gtk_runtime.h"
#include "corvane/framework/webview_window.h"

namespace {

using namespace corvane;
using namespace corvane::framework;
using Clock = std::chrono::steady_clock;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Opens one window and waits for its first paint; the time from the build call, or -1.
double open_and_paint(const App& app, const std::string& label) {
  auto loaded = std::make_shared<std::promise<void>>();
  auto loaded_f = loaded->get_future();
  auto once = std::make_shared<std::once_flag>();
  auto start = Clock::now();
  auto w =
      WebviewWindowBuilder(app, label, "index.html")
          .title("Corvane")
          .inner_size(1000, 700)
          .on_page_load([loaded, once](const WebviewWindow&, const std::string&, PageLoadEvent e) {
            if (e == PageLoadEvent::Finished) std::call_once(*once, [&] { loaded->set_value(); });
          })
          .build();
  if (!w) {
    std::fprintf(stderr, "window: %s\n", w.error().message.c_str());
    return -1;
  }
  if (loaded_f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return -1;
  auto painted = std::make_shared<std::promise<bool>>();
  auto painted_f = painted->get_future();
  auto r = w->eval_with_result(
      "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))",
      [painted](Result<nlohmann::json> v) { painted->set_value(v && *v == true); });
  if (!r || painted_f.wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
      !painted_f.get()) {
    return -1;
  }
  return ms(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const auto process_start = Clock::now();
  int windows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto context = config::context_thread(config::AssetStore::builtin());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().message.c_str());
    return 1;
  }
  auto rt = gtk::make_gtk_runtime();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().message.c_str());
    return 1;
  }
  std::vector<double> times;
  double launch_to_paint = -1;
  long rss_first = -1;
  long rss_loop = -1;
  std::thread driver;
  AppBuilder builder(*rt);
  builder.setup([&](const App& app) -> Result<void> {
    rss_loop = rss_kib();
    driver = std::thread([&, app] {
      for (int i = 0; i < windows; ++i) {
        double t = open_and_paint(app, "bench-" + std::to_string(i));
        if (i == 0) {
          launch_to_paint = t < 0 ? -1 : ms(Clock::now() - process_start);
          rss_first = rss_kib();
        }
        times.push_back(t);
      }
      app.exit(0);
    });
    return {};
  });
  auto app = builder.build(std::move(context->context));
  if (!app) {
    std::fprintf(stderr, "app: %s\n", app.error().message.c_str());
    return 1;
  }
  auto code = app->run();
  if (driver.joinable()) driver.join();
  if (!code || std::find(times.begin(), times.end(), -1.0) != times.end()) {
    std::fprintf(stderr, "a window never painted\n");
    return 1;
  }
  std::vector<double> later(times.begin() + 1, times.end());
  std::sort(later.begin(), later.end());
  std::printf("process_start_to_first_paint_ms %.1f\n", launch_to_paint);
  std::printf("first_window_build_to_paint_ms %.1f\n", times.front());
  if (!later.empty()) {
    std::printf("later_window_build_to_paint_median_ms %.1f (of %zu)\n", later[later.size() / 2],
                later.size());
  }
  std::printf("rss_kib_before_first_window %ld\n", rss_loop);
  std::printf("rss_kib_after_first_paint %ld\n", rss_first);
  std::printf("rss_kib_after_%d_windows %ld\n", windows, rss_kib());
  return 0;
}

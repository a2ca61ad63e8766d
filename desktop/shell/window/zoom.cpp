/*
 * Steps a single zoom factor, shares it between web views and carries the zoom-plus key from pages
 * to the shell. set_zoom reads the factor from the window state, moves it one step, stores it,
 * applies it to the open web views and saves it. The page-load hook gives the stored factor to a
 * page as it starts loading and injects the key script once it has finished.
 */
#include "corvane/shell/window/zoom.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <mutex>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/desktop_settings.h"

namespace corvane::desktop {
namespace {

// Must stay in ascending order: stepping in takes the first larger entry from the front, stepping
// out the first smaller one from the back.
constexpr std::array<double, 11> kSteps = {0.5, 0.67, 0.75, 0.8,  0.9, 1.0,
                                           1.1, 1.25, 1.5,  1.75, 2.0};
// Absorbs small rounding differences: from 0.668, stepping in skips 0.67 and gives 0.75. It has to
// stay well below the smallest gap between steps, 0.05.
constexpr double kNudge = 0.005;

}  // namespace

// The flag on the top window keeps a repeated injection from adding a second observer, and the
// flag on each watched window keeps one key press from zooming twice. Frames are watched again on
// every load, because a new document can come with a fresh window that lacks the listener.
// Reaching into a cross-origin frame throws, and the catch blocks skip it. Listening in the
// capture phase sees the key before the page's own elements do.
const std::string_view kZoomPlusPageScript = R"JS((function () {
  if (window.__corvaneZoomPlusTop) return;
  window.__corvaneZoomPlusTop = true;
  function isPlus(e) {
    return e.key === "+" || e.code === "NumpadAdd" || (e.code === "Equal" && e.shiftKey);
  }
  function onKey(e) {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && isPlus(e)) {
      e.preventDefault();
      var ipc = window.__CORVANE_IPC__;
      if (ipc && ipc.invoke) {
        try { Promise.resolve(ipc.invoke("zoom_in_shortcut", {})).catch(function () {}); }
        catch (err) {}
      }
    }
  }
  function watchWindow(w) {
    try {
      if (!w || w.__corvaneZoomPlus) return;
      w.__corvaneZoomPlus = true;
      w.addEventListener("keydown", onKey, true);
    } catch (err) {}
  }
  function watchFrame(frame) {
    try { watchWindow(frame.contentWindow); } catch (err) {}
    frame.addEventListener("load", function () {
      try { watchWindow(frame.contentWindow); } catch (err) {}
    });
  }
  watchWindow(window);
  document.querySelectorAll("iframe").forEach(watchFrame);
  new MutationObserver(function (records) {
    records.forEach(function (r) {
      r.addedNodes.forEach(function (n) {
        if (n.nodeType !== 1) return;
        if (n.tagName === "IFRAME") watchFrame(n);
        else n.querySelectorAll("iframe").forEach(watchFrame);
      });
    });
  }).observe(document.documentElement, { childList: true, subtree: true });
})();)JS";

double current_zoom_level(WindowState& windows) {
  std::lock_guard lock(windows.zoom_mu);
  return windows.zoom;
}

void store_zoom_level(WindowState& windows, double factor) {
  // The finite test comes first because clamp would let a NaN through; an infinite factor becomes
  // 1.0, not 2.0.
  const double value = std::isfinite(factor) ? std::clamp(factor, kMinZoom, kMaxZoom) : 1.0;
  std::lock_guard lock(windows.zoom_mu);
  windows.zoom = value;
}

double next_zoom_level(double current, ZoomChange change) {
  const double base = std::isfinite(current) ? std::clamp(current, kMinZoom, kMaxZoom) : 1.0;
  switch (change) {
    case ZoomChange::In:
      for (double step : kSteps) {
        // A factor between steps moves to the neighbouring one: 1.2 goes in to 1.25 and out to
        // 1.1.
        if (step > base + kNudge) return step;
      }
      // Reached when no step is larger, so zooming in at 2.0 stays at 2.0.
      return kMaxZoom;
    case ZoomChange::Out:
      for (auto it = kSteps.rbegin(); it != kSteps.rend(); ++it) {
        if (*it < base - kNudge) return *it;
      }
      return kMinZoom;
    case ZoomChange::ActualSize:
      return 1.0;
  }
  return 1.0;
}

void set_zoom(const framework::App& app, const std::filesystem::path& data_dir, ZoomChange change,
              const LogFn& log) {
  const auto windows = app_window_state(app);
  const double factor = next_zoom_level(windows ? current_zoom_level(*windows) : 1.0, change);
  // Stored before it is applied, so a page that starts loading meanwhile already picks up the new
  // factor.
  if (windows) store_zoom_level(*windows, factor);
  for (const auto& window : webview_windows(app)) {
    // A web view that refuses the factor is logged and the rest still get it.
    if (auto applied = window.set_zoom(factor); !applied) {
      log(fmt::format("zoom not applied to {}: {}", window.label(), applied.error().message));
    }
  }
  // A failed save is only logged; the new factor stays in force for this run.
  if (auto saved = save_zoom_setting(data_dir, factor); !saved) {
    log(fmt::format("zoom not saved: {}", saved.error().message));
  }
  log(fmt::format("zoom: {:.0f}%", factor * 100));
}

void zoom_plus_page_script(const framework::WebviewWindow& window, const std::string&,
                           framework::PageLoadEvent event) {
  if (event == framework::PageLoadEvent::Started) {
    const auto windows = app_window_state(window.app());
    (void)window.set_zoom(windows ? current_zoom_level(*windows) : 1.0);
  } else {
    (void)window.eval(std::string(kZoomPlusPageScript));
  }
}

}  // namespace corvane::desktop

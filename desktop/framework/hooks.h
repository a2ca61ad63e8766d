#pragma once
// The callbacks and plugins an app is built with. They name the handles they receive only by
// declaration, so the app's core can hold them without depending on the handles.

#include <functional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"
#include "corvane/framework/run_event.h"
#include "corvane/framework/types.h"

namespace corvane::framework {

class App;
struct Call;
class WebviewWindow;

using RunEventHandler = std::function<void(const App&, RunEvent&)>;
using MenuEventHandler = std::function<void(const App&, const std::string& id)>;

// A plugin adds a facility to the App. initialize runs inside build(), before any window; a
// failure fails the build.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> initialize(const App& app) = 0;
};

// Called for every web view of every window at the start and end of each page load (before the
// window's own page-load handler).
using PageLoadHook =
    std::function<void(const WebviewWindow&, const std::string& url, PageLoadEvent event)>;
// Answers whether it handled the call; a call it does not handle is rejected with
// "Command {} not found". Runs on the main thread.
using InvokeHandler = std::function<bool(Call call)>;
// Runs once on the main thread when the loop is ready; a failure ends the run.
using SetupHandler = std::function<Result<void>(const App&)>;

}  // namespace corvane::framework

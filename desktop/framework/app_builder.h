#pragma once
// Builds the App on a chosen backend: plugins, the page-load hook, the invoke handler and the
// setup callback are attached, then build(Context) initialises the plugins (in the order they
// were attached) and returns the App. The builder is used by one thread.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"
#include "corvane/framework/app.h"
#include "corvane/framework/call.h"
#include "corvane/framework/context.h"
#include "corvane/framework/hooks.h"
#include "corvane/framework/types.h"

namespace corvane::framework {

class Runtime;

class AppBuilder {
 public:
  explicit AppBuilder(std::shared_ptr<Runtime> runtime);

  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  AppBuilder& on_page_load(PageLoadHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHandler handler);

  // Fails with the first plugin's failure ("plugin {name}: {error}").
  Result<App> build(Context context);
  // build, then App::run.
  Result<int> run(Context context, RunEventHandler on_run_event);

 private:
  std::shared_ptr<Runtime> runtime_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  PageLoadHook page_load_;
  InvokeHandler invoke_;
  SetupHandler setup_;
};

}  // namespace corvane::framework

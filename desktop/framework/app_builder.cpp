/*
 * Collects plugins and callbacks through chained setters, then turns them into a shared AppEngine
 * wrapped in an App handle. build() links the engine to its menu domain and to the runtime, and
 * moves the callbacks in before the plugins are initialised. run() goes straight from a successful
 * build into the event loop.
 */
#include "corvane/framework/app_builder.h"

#include "corvane/framework/app_engine.h"
#include "corvane/framework/runtime.h"
#include "corvane/framework/webview_window.h"

namespace corvane::framework {

AppBuilder::AppBuilder(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}

Result<App> AppBuilder::build(Context context) {
  if (!runtime_) return fail("no runtime to build the app on");
  auto core = std::make_shared<detail::AppEngine>(runtime_, std::move(context));
  // Needs the finished shared_ptr, so the engine's constructor cannot set this link itself.
  core->menu_domain()->app = core;
  runtime_->attach(core.get(), &core->context());
  core->page_load_hook = detail::with_handle(std::move(page_load_));
  core->invoke_handler = std::move(invoke_);
  core->setup_handler = std::move(setup_);
  App app(core);
  // A plugin joins the core after its initialize succeeds; the first failure returns at once,
  // leaving later plugins uninitialised.
  for (auto& p : plugins_) {
    if (auto r = p->initialize(app); !r) {
      return fail(r.error().with_context("plugin " + std::string(p->name())));
    }
    core->plugins.push_back(std::move(p));
  }
  plugins_.clear();
  return app;
}

Result<int> AppBuilder::run(Context context, RunEventHandler on_run_event) {
  auto app = build(std::move(context));
  if (!app) return fail(app.error());
  return app->run(std::move(on_run_event));
}

}  // namespace corvane::framework

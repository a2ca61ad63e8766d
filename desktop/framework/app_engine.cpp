/*
 * Runs an application's event loop and keeps its registries of windows, trays, menus and managed
 * state. Calls from other threads reach the backend through post, which does not wait, or
 * run_sync, which does; on the main thread run_sync calls straight through. Menu choices and
 * accelerators meet in on_menu_click, while quit requests, the closing of the last window and the
 * Quit item meet in request_exit. An accepted exit goes through finish_exit, which raises Exit,
 * tears down windows and trays and quits the runtime, after which run releases the handlers and
 * returns the code.
 */
#include "corvane/framework/app_engine.h"

#include <algorithm>
#include <cctype>

#include "corvane/common/crypto.h"
#include "corvane/common/encoding.h"
#include "corvane/framework/app.h"
#include "corvane/framework/deep_link.h"
#include "corvane/framework/embedded_origin.h"
#include "corvane/framework/post_and_wait.h"
#include "corvane/framework/tray_core.h"
#include "corvane/framework/window_core.h"

namespace corvane::framework::detail {
namespace {

// The label needs at least one character: "main-2" passes, "my window" fails on its space. The
// unsigned char parameter keeps bytes above 127 within the range isalnum accepts.
bool valid_label(std::string_view label) {
  return !label.empty() && std::all_of(label.begin(), label.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// An absolute URL stays; anything else names a page on the embedded origin.
std::string resolve_window_url(const std::string& url) {
  // The text before the first colon must look like a URL scheme: a letter first, then letters,
  // digits, plus, minus or dot. "data:x" has its colon at index 4 and is kept; "index.html" has no
  // colon and "a/b:c" has a slash before it, so both go to the embedded origin.
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(
          url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
          [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    return url;
  }
  return embedded_url(url);
}

}  // namespace

AppEngine::AppEngine(std::shared_ptr<Runtime> runtime, Context context)
    : runtime_(std::move(runtime)),
      context_(std::move(context)),
      menu_domain_(std::make_shared<MenuDomain>()) {}

AppEngine::~AppEngine() = default;

Result<int> AppEngine::run(RunEventHandler handler) {
  {
    // The flag is not reset, so a second call fails even after the first loop has ended.
    std::lock_guard lock(mu_);
    if (run_called_) return fail("the app runs already");
    run_called_ = true;
  }
  run_handler_ = std::move(handler);
  std::optional<Error> setup_error;
  // Set before the loop starts, since run_sync refuses other threads in any other state.
  loop_state_ = kRunning;
  runtime_->run([this, &setup_error] {
    if (setup_handler) {
      auto r = setup_handler(App(shared_from_this()));
      // A failed setup skips Ready and ends the loop through finish_exit; run then returns the
      // setup error instead of the code 1.
      if (!r) {
        setup_error = r.error();
        exiting_ = true;
        finish_exit(1, "a failed setup");
        return;
      }
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    raise(ready);
  });
  // Set before the handlers go, so post refuses new work from here on.
  loop_state_ = kEnded;
  release_handlers();
  if (setup_error) return fail(setup_error->with_context("error while running setup hook"));
  if (relaunch_) {
    if (auto r = runtime_->relaunch(); !r) return fail(r.error().with_context("relaunch failed"));
  }
  return exit_code_;
}

void AppEngine::release_handlers() {
  run_handler_ = nullptr;
  page_load_hook = nullptr;
  invoke_handler = nullptr;
  setup_handler = nullptr;
  std::shared_ptr<DeepLinkState> dl;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  {
    std::lock_guard lock(mu_);
    menu_handler_ = nullptr;
    // Swapped into a local declared outside the lock, so the registry's references to the window
    // cores are dropped after mu_ is unlocked.
    windows.swap(windows_);
    dl = deep_link_;
  }
  if (dl) {
    std::lock_guard lock(dl->mu);
    dl->handlers.clear();
  }
}

void AppEngine::raise(RunEvent& event) {
  if (run_handler_) run_handler_(App(shared_from_this()), event);
}

void AppEngine::request_exit(std::optional<int> code, bool relaunch, std::string reason) {
  auto self = this->self();
  (void)post([self, code, relaunch, reason = std::move(reason)] {
    // The first accepted exit wins; requests queued behind it stop here.
    if (self->exiting_) return;
    RunEvent request;
    request.kind = RunEvent::Kind::ExitRequested;
    request.code = code;
    request.reason = reason;
    self->raise(request);
    // A handler can hold back an ordinary exit but not a relaunch.
    if (request.exit_prevented() && !relaunch) return;
    self->exiting_ = true;
    self->relaunch_ = relaunch;
    // With code 3, run returns 3; a request without a code, as after the last window closes, ends
    // with 0.
    self->finish_exit(code.value_or(0), reason);
  });
}

void AppEngine::finish_exit(int code, const std::string& reason) {
  exit_code_ = code;
  RunEvent exit;
  exit.kind = RunEvent::Kind::Exit;
  exit.code = code;
  exit.reason = reason;
  // Raised before the teardown, while open windows are still registered, so the handler can reach
  // them.
  raise(exit);
  // Walks the copy that windows() returns, without mu_ held, so window_destroyed can lock it and
  // erase entries meanwhile.
  for (auto& w : windows()) w->destroy();
  std::map<std::string, std::shared_ptr<TrayCore>, std::less<>> trays;
  {
    std::lock_guard lock(mu_);
    trays.swap(trays_);
  }
  // Whoever still holds a TrayCore is left with a null native.
  for (auto& [id, t] : trays) t->native.reset();
  runtime_->quit();
}

Result<void> AppEngine::post(std::function<void()> fn) {
  // kNotStarted is let through, so work may be posted before run; a refusal by the runtime gives
  // the same error as an ended loop.
  if (loop_state_ == kEnded || !runtime_->post(std::move(fn))) {
    return fail("the event loop is gone");
  }
  return {};
}

Result<void> AppEngine::run_sync(std::function<void()> fn) {
  // Posting and waiting on the main thread would block the very thread that has to run the task.
  if (runtime_->is_main_thread()) {
    fn();
    return {};
  }
  if (loop_state_ != kRunning) return fail("the event loop is not running");
  // Callers pass lambdas that capture their locals by reference, which relies on this call not
  // returning while the task can still run.
  const bool ran = post_and_wait(
      [&](std::function<void()> task) { return runtime_->post(std::move(task)); }, fn);
  if (!ran) return fail("the event loop ended before the task ran");
  return {};
}

bool AppEngine::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  // emplace keeps an existing value: a second one of the same type is refused with false.
  return state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppEngine::state(std::type_index type) {
  std::lock_guard lock(mu_);
  auto it = state_.find(type);
  return it == state_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<WindowCore>> AppEngine::create_window(WindowOptions o) {
  if (!valid_label(o.label)) {
    return fail("invalid window label " + o.label +
                ": use ASCII letters, digits, and - / : _ only");
  }
  if (o.url.empty()) return fail("window " + o.label + " has no URL");
  o.url = resolve_window_url(o.url);
  // Made before the main-thread step, so a failure here leaves nothing registered. 32 random bytes
  // give a token of 64 hex digits.
  auto token_bytes = crypto::random_string(32);
  if (!token_bytes) return fail(token_bytes.error().with_context("IPC token"));
  std::string token = encoding::hex_lower(*token_bytes);
  // Each path through the task below fills this, so it holds a result whenever run_sync succeeds.
  std::optional<Result<std::shared_ptr<WindowCore>>> out;
  auto self = this->self();
  auto r = run_sync([&] {
    {
      std::lock_guard lock(mu_);
      if (exiting_) {
        out = fail("the app is exiting");
        return;
      }
      if (windows_.count(o.label)) {
        out = fail("a window labelled " + o.label + " already exists");
        return;
      }
    }
    auto core = std::make_shared<WindowCore>(self, o, token);
    WindowSpec spec;
    static_cast<WindowSettings&>(spec) = o;
    if (o.opener) spec.opener_label = o.opener->webview_label;
    spec.ipc_token = token;
    spec.icon = context_.default_window_icon;
    {
      // Registered before the native window exists, so window(label) can return a core whose
      // native is still null; other methods test for that. The lock is released before the runtime
      // call, and a failed creation takes the entry out again, which frees the label.
      std::lock_guard lock(mu_);
      windows_.emplace(o.label, core);
    }
    auto native = runtime_->create_window(spec, core.get());
    if (!native) {
      std::lock_guard lock(mu_);
      windows_.erase(o.label);
      out = fail(native.error().with_context("window " + o.label));
      return;
    }
    core->native = std::move(*native);
    // A window opened after set_menu picks up the app menu here; failing to attach it does not
    // fail the window.
    if (auto m = menu()) (void)core->native->set_menu(m->node());
    out = core;
  });
  if (!r) return fail(r.error());
  return std::move(*out);
}

std::shared_ptr<WindowCore> AppEngine::window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WindowCore>> AppEngine::windows() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<WindowCore>> out;
  for (auto& [label, w] : windows_) out.push_back(w);
  return out;
}

void AppEngine::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    windows_.erase(label);
    last = windows_.empty();
  }
  events_.drop_webview(label);
  // exiting_ stops the teardown in finish_exit from asking for a second exit.
  if (last && !exiting_) request_exit(std::nullopt, false, "the last window closed");
}

Result<void> AppEngine::emit(std::optional<std::string_view> target, std::string_view event,
                             const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(event)) return fail("invalid event name " + std::string(event));
  // Matched on the calling thread, so the task looks each window up again by label and skips one
  // that has gone or has no native yet.
  auto listeners = events_.matching(event, target);
  std::optional<Error> first_error;
  auto r = run_sync([&] {
    runtime_->on_emit(target ? std::optional<std::string>(*target) : std::nullopt,
                      std::string(event), payload);
    for (const Listener& l : listeners) {
      auto w = window(l.webview);
      if (!w || !w->native) continue;
      auto d = w->native->deliver_event({std::string(event), l.id, l.handler, payload});
      // One failed delivery does not stop the others; the first error is reported at the end.
      if (!d && !first_error) first_error = d.error();
    }
  });
  if (!r) return fail(r.error());
  if (first_error) return fail(*first_error);
  return {};
}

Result<void> AppEngine::set_menu(const Menu& menu) {
  // Compares domain pointers: the nodes of a menu from another domain are guarded by a different
  // mutex.
  if (menu.node()->domain != menu_domain_) return fail("the menu belongs to another app");
  {
    std::lock_guard lock(mu_);
    // Stored before the windows are updated, so it stays the app menu, and new windows get it,
    // even when run_sync fails.
    app_menu_ = menu;
  }
  return run_sync([&] {
    for (auto& w : windows()) {
      if (w->native && !w->menu_removed) (void)w->native->set_menu(menu.node());
    }
    runtime_->menus_changed();
  });
}

std::optional<Menu> AppEngine::menu() {
  std::lock_guard lock(mu_);
  return app_menu_;
}

void AppEngine::set_menu_handler(MenuEventHandler handler) {
  std::lock_guard lock(mu_);
  menu_handler_ = std::move(handler);
}

void AppEngine::menus_changed() {
  if (runtime_->is_main_thread()) {
    runtime_->menus_changed();
    return;
  }
  // Posted without waiting; the captured self keeps the engine alive until the task is done.
  auto self = this->self();
  (void)post([self] { self->runtime_->menus_changed(); });
}

std::vector<std::shared_ptr<MenuNode>> AppEngine::installed_menu_roots() {
  std::vector<std::shared_ptr<MenuNode>> roots;
  // The app menu comes first, then the tray menus in id order, which decides the winner when an id
  // or accelerator occurs twice. The lock order is mu_, then the tray's mutex.
  std::lock_guard lock(mu_);
  if (app_menu_) roots.push_back(app_menu_->node());
  for (auto& [id, t] : trays_) {
    std::lock_guard tl(t->mu);
    if (t->menu) roots.push_back(t->menu->node());
  }
  return roots;
}

bool AppEngine::handle_accelerator(const KeyPress& press) {
  std::string id;
  {
    // The roots are collected before the domain mutex is taken, so mu_ and that mutex are not held
    // together.
    auto roots = installed_menu_roots();
    std::lock_guard lock(menu_domain_->mu);
    for (auto& root : roots) {
      if (auto hit = find_by_accelerator_locked(root, press)) {
        id = hit->id;
        break;
      }
    }
  }
  if (id.empty()) return false;
  // Called after the domain mutex is released, because on_menu_click locks it again.
  on_menu_click(id);
  return true;
}

void AppEngine::on_menu_click(const std::string& id) {
  std::shared_ptr<MenuNode> hit;
  MenuEntryKind kind{};
  std::optional<StandardItem> standard;
  std::optional<AboutMetadata> about;
  {
    auto roots = installed_menu_roots();
    std::lock_guard lock(menu_domain_->mu);
    for (auto& root : roots) {
      if ((hit = find_by_id_locked(root, id))) break;
    }
    // Checked here as well, so a disabled item does nothing whichever route chose it.
    if (!hit || !hit->enabled) return;
    kind = hit->kind;
    standard = hit->standard;
    about = hit->about;
    // A check item flips when chosen, before the handler sees the choice.
    if (kind == MenuEntryKind::Check) hit->checked = !hit->checked;
  }
  // The runtime hears of the flipped check before the handler runs, and without the domain mutex
  // held.
  if (kind == MenuEntryKind::Check) runtime_->menus_changed();
  if (kind == MenuEntryKind::Standard && standard) {
    perform_standard(*standard, about);
    return;
  }
  if (kind != MenuEntryKind::Item && kind != MenuEntryKind::Check) return;
  MenuEventHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = menu_handler_;
  }
  if (handler) handler(App(shared_from_this()), id);
}

std::shared_ptr<WindowCore> AppEngine::focused_window() {
  for (auto& w : windows()) {
    if (w->native) {
      auto f = w->native->is_focused();
      // A failed focus query counts as not focused.
      if (f && *f) return w;
    }
  }
  return nullptr;
}

void AppEngine::perform_standard(StandardItem item, const std::optional<AboutMetadata>& about) {
  switch (item) {
    case StandardItem::Quit:
      request_exit(0, false, "the Quit menu item");
      return;
    case StandardItem::About:
      runtime_->show_about(about.value_or(AboutMetadata{
          context_.config.product_name, context_.config.version, "", context_.config.copyright}));
      return;
    // The remaining items act on the focused window and do nothing without one.
    default:
      break;
  }
  auto w = focused_window();
  if (!w || !w->native) return;
  switch (item) {
    case StandardItem::CloseWindow:
      w->request_close();
      break;
    case StandardItem::Minimize:
      (void)w->native->minimize();
      break;
    case StandardItem::Maximize:
      (void)w->native->toggle_maximize();
      break;
    default:
      (void)w->native->edit_command(item);
      break;
  }
}

Result<std::shared_ptr<TrayCore>> AppEngine::add_tray(const std::string& id, TraySpec spec) {
  std::optional<Result<std::shared_ptr<TrayCore>>> out;
  auto r = run_sync([&] {
    {
      // mu_ is dropped again before the runtime call; the duplicate check and the insert stay
      // within one main-thread task.
      std::lock_guard lock(mu_);
      if (trays_.count(id)) {
        out = fail("a tray icon with id " + id + " already exists");
        return;
      }
    }
    auto native = runtime_->create_tray(spec);
    if (!native) {
      out = fail(native.error().with_context("tray icon " + id));
      return;
    }
    auto t = std::make_shared<TrayCore>();
    t->id = id;
    // Weak, because the engine owns the tray through trays_ and a strong link would form a cycle.
    t->app = weak_from_this();
    t->tooltip = spec.tooltip;
    if (spec.menu) t->menu = Menu(spec.menu);
    t->native = std::move(*native);
    std::lock_guard lock(mu_);
    trays_.emplace(id, t);
    out = t;
  });
  if (!r) return fail(r.error());
  return std::move(*out);
}

std::shared_ptr<TrayCore> AppEngine::tray(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

void AppEngine::set_deep_link(std::shared_ptr<DeepLinkState> state) {
  std::lock_guard lock(mu_);
  deep_link_ = std::move(state);
}

std::shared_ptr<DeepLinkState> AppEngine::deep_link() {
  std::lock_guard lock(mu_);
  return deep_link_;
}

void AppEngine::on_second_launch(const SecondLaunch& launch) {
  if (auto dl = deep_link()) {
    std::vector<std::string> links;
    for (const auto& a : launch.args) {
      // Ordinary arguments are dropped; a launch without links leaves the current URLs unchanged.
      if (DeepLink(dl).is_link(a)) links.push_back(a);
    }
    if (!links.empty()) on_open_urls(links);
  }
}

void AppEngine::on_open_urls(const std::vector<std::string>& urls) {
  auto dl = deep_link();
  if (!dl || urls.empty()) return;
  std::vector<OpenUrlHandler> handlers;
  {
    std::lock_guard lock(dl->mu);
    // Replaces the earlier URLs and is set before the handlers run. They are called without
    // dl->mu, so a handler can lock the deep-link state itself.
    dl->current = urls;
    handlers = dl->handlers;
  }
  for (auto& h : handlers) h(urls);
}

// Asks for code 0; the run handler can still prevent this exit.
void AppEngine::on_quit_requested(const std::string& reason) { request_exit(0, false, reason); }

}  // namespace corvane::framework::detail

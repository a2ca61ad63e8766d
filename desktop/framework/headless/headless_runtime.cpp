/*
 * Implements a runtime without a screen: windows, trays, dialogs and notifications become records
 * that a test can read, while the inject and answer methods play the user and the web view. run()
 * starts a loop thread that counts as the main thread and serves tasks in the order of post(); the
 * inject methods reach the hosts there through on_main(). The mutex mu_ guards the records and the
 * queue and is released before a host is called, since a host that calls back into the runtime
 * would otherwise deadlock. touch() reports changes to wait_until().
 */
#include "corvane/framework/headless/headless_runtime.h"

#include "corvane/framework/repeated_keys.h"

#include <algorithm>

#include "corvane/framework/headless/headless_window.h"
#include "corvane/framework/post_and_wait.h"

namespace corvane::framework::headless {

// ---- IpcProbe ----

std::optional<IpcOutcome> IpcProbe::wait(std::chrono::milliseconds timeout) {
  // An outcome delivered before this call is returned at once, because the condition is checked
  // before sleeping. A timeout gives nullopt.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
  return outcome_;
}

int IpcProbe::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

// Keeps the first outcome but counts each one, so a command that answers twice shows up in
// answers() while wait() still returns the first.
void IpcProbe::deliver(IpcOutcome outcome) {
  std::lock_guard lock(mu_);
  if (!outcome_) outcome_ = std::move(outcome);
  ++answers_;
  cv_.notify_all();
}

// ---- HeadlessRuntime ----

HeadlessRuntime::HeadlessRuntime() {
  Monitor m;
  m.name = "headless-0";
  m.size = {1920, 1080};
  // The work area is 40 pixels shorter than the monitor, so the two can be told apart in a test.
  m.work_area = {{0, 0}, {1920, 1040}};
  monitors_.push_back(m);
  // With an error_code the call does not throw; if the directory cannot be read, cwd is left
  // empty.
  std::error_code ec;
  launch_.cwd = std::filesystem::current_path(ec);
}

HeadlessRuntime::~HeadlessRuntime() = default;

// Locks mu_ itself, so a caller must have released it. The counter matters as much as the
// notification: it lets wait_until() notice a change made while nobody was waiting on the
// condition variable.
void HeadlessRuntime::touch() const {
  {
    std::lock_guard lock(mu_);
    ++const_cast<HeadlessRuntime*>(this)->changes_;
  }
  changed_.notify_all();
}

// Runs the predicate without mu_, so it may use the record getters, which lock it. The count is
// read first: if it is 5 and a touch() during the predicate makes it 6, the wait below ends at
// once and the predicate runs again. Setters that do not call touch(), such as set_chrome(), wake
// nobody.
bool HeadlessRuntime::wait_until(const std::function<bool()>& predicate,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = changes_;
    }
    if (predicate()) return true;
    std::unique_lock lock(mu_);
    // At the deadline the predicate gets one last look, which catches a condition that came true
    // without a touch().
    if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
      lock.unlock();
      return predicate();
    }
  }
}

// -- scripting --

void HeadlessRuntime::set_monitors(std::vector<Monitor> monitors, std::size_t primary) {
  // primary is an index and may lie past the end, as with an empty list; the readers check it and
  // then report no primary monitor.
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
  primary_ = primary;
}

void HeadlessRuntime::set_chrome(PhysicalSize chrome) {
  std::lock_guard lock(mu_);
  chrome_ = chrome;
}

void HeadlessRuntime::set_launch(SecondLaunch launch) {
  std::lock_guard lock(mu_);
  launch_ = std::move(launch);
}

void HeadlessRuntime::set_tray_host_available(bool available) {
  tray_host_available_.store(available);
}

void HeadlessRuntime::set_auto_page_load(bool on) {
  std::lock_guard lock(mu_);
  auto_load_ = on;
}

// Results are found by the exact script text, and a second result for the same text replaces the
// first.
void HeadlessRuntime::set_eval_result(std::string js, ScriptResult result) {
  std::lock_guard lock(mu_);
  eval_results_[std::move(js)] = std::move(result);
}

// Works once: create_window() clears the error as it reports it. The autostart and notification
// errors stay until they are set to nullopt.
void HeadlessRuntime::fail_next_window(std::string error) {
  std::lock_guard lock(mu_);
  next_window_error_ = std::move(error);
}

void HeadlessRuntime::fail_autostart(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  autostart_error_ = std::move(error);
}

void HeadlessRuntime::fail_notifications(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  notify_error_ = std::move(error);
}

// Does not lock, as the caller holds mu_. Right and bottom edges are exclusive: on a monitor 1920
// wide at 0, x = 1919 is inside and x = 1920 is not. A point on no monitor falls back to the
// primary one.
std::optional<Monitor> HeadlessRuntime::monitor_at(PhysicalPosition p) const {
  for (const Monitor& m : monitors_) {
    if (p.x >= m.position.x && p.y >= m.position.y &&
        p.x < m.position.x + static_cast<std::int64_t>(m.size.width) &&
        p.y < m.position.y + static_cast<std::int64_t>(m.size.height)) {
      return m;
    }
  }
  if (primary_ < monitors_.size()) return monitors_[primary_];
  return std::nullopt;
}

PhysicalSize HeadlessRuntime::chrome() const { return chrome_; }

std::optional<ScriptResult> HeadlessRuntime::eval_result(const std::string& js) const {
  std::lock_guard lock(mu_);
  auto it = eval_results_.find(js);
  if (it == eval_results_.end()) return std::nullopt;
  return it->second;
}

bool HeadlessRuntime::auto_page_load() const {
  std::lock_guard lock(mu_);
  return auto_load_;
}

// Posts the events instead of calling the host directly, so they arrive after the task that asked
// for them. Each one checks alive when it runs, since the window may close between Started and
// Finished, and the captured pointer keeps the slot in memory until then.
void HeadlessRuntime::queue_page_load(const std::shared_ptr<Slot>& slot, const std::string& url) {
  for (PageLoadEvent e : {PageLoadEvent::Started, PageLoadEvent::Finished}) {
    post([slot, url, e] {
      if (slot->alive) slot->host->on_page_load(url, e);
    });
  }
}

// -- main thread --

Result<void> HeadlessRuntime::on_main(const std::function<void()>& fn) {
  // On the loop thread fn runs directly, because waiting for a posted task would block the very
  // thread that has to serve it. Other threads wait until it has run, which is why the callers can
  // capture their locals by reference.
  if (is_main_thread()) {
    fn();
    return {};
  }
  {
    // Before the loop runs nothing would ever serve the task; refuse rather than hang.
    std::lock_guard lock(mu_);
    // A default thread id means that run() has not yet started the loop.
    if (main_id_ == std::thread::id() || ended_) return fail("the headless loop is not running");
  }
  const bool ran =
      post_and_wait([&](std::function<void()> task) { return post(std::move(task)); }, fn);
  if (!ran) return fail("the headless loop is not running");
  return {};
}

// Searches from the newest slot, since slots of closed windows stay in the list and a label can be
// used again. Reads the slot's own alive flag, so it belongs on the main thread.
std::shared_ptr<HeadlessRuntime::Slot> HeadlessRuntime::live_slot(const std::string& label) const {
  std::lock_guard lock(mu_);
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if ((*it)->record.label == label && (*it)->alive) return *it;
  }
  return nullptr;
}

// -- injection --

namespace {

std::unexpected<Error> no_window(const std::string& label) {
  return fail("no window labelled " + label);
}

}  // namespace

Result<bool> HeadlessRuntime::inject_navigation(const std::string& label, const std::string& url) {
  // Each path through the lambda sets this, so it holds a value whenever on_main() succeeds. The
  // other inject methods rely on the same rule.
  std::optional<Result<bool>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    if (!slot) {
      out = no_window(label);
      return;
    }
    {
      // Recorded before the host decides, so a refused URL is listed too, while record.url changes
      // only on approval. A refusal is a successful result holding false.
      std::lock_guard lock(mu_);
      slot->record.navigations.push_back(url);
    }
    bool allowed = slot->host->on_navigation(url);
    if (allowed) {
      {
        std::lock_guard lock(mu_);
        slot->record.url = url;
      }
      if (auto_page_load()) queue_page_load(slot, url);
    }
    touch();
    out = allowed;
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<void> HeadlessRuntime::inject_page_load(const std::string& label, const std::string& url,
                                               PageLoadEvent event) {
  std::optional<Result<void>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    if (!slot) {
      out = no_window(label);
      return;
    }
    // Only Started moves the record to the new URL; a Finished injected alone leaves the old one.
    if (event == PageLoadEvent::Started) {
      std::lock_guard lock(mu_);
      slot->record.url = url;
    }
    slot->host->on_page_load(url, event);
    touch();
    out = Result<void>{};
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<std::optional<std::string>> HeadlessRuntime::inject_new_window(const std::string& label,
                                                                      const std::string& url,
                                                                      NewWindowFeatures features) {
  // The outer optional merely carries the result out of the lambda. An empty inner one is the
  // host's own answer and no failure.
  std::optional<Result<std::optional<std::string>>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    if (!slot) {
      out = no_window(label);
      return;
    }
    out = slot->host->on_new_window(url, features);
    touch();
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<PermissionDecision> HeadlessRuntime::inject_permission_request(const std::string& label,
                                                                      PermissionKind kind) {
  std::optional<Result<PermissionDecision>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    // A request whose web view is gone is left to the default handling.
    out = slot ? slot->host->on_permission_request(kind) : PermissionDecision::Default;
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<void> HeadlessRuntime::inject_title_change(const std::string& label,
                                                  const std::string& title) {
  std::optional<Result<void>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    if (!slot) {
      out = no_window(label);
      return;
    }
    // Only the host is told; record.title is not written here.
    slot->host->on_title_changed(title);
    touch();
    out = Result<void>{};
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<void> HeadlessRuntime::inject_close_request(const std::string& label) {
  std::optional<Result<void>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    if (!slot) {
      out = no_window(label);
      return;
    }
    // The host decides what follows. Nothing here closes the window or marks its record.
    slot->host->on_close_requested();
    touch();
    out = Result<void>{};
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<void> HeadlessRuntime::inject_focus(const std::string& label, bool focused) {
  std::optional<Result<void>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    if (!slot) {
      out = no_window(label);
      return;
    }
    // The records are changed in one go under the lock and the hosts told afterwards, so a host
    // that reads them sees the final state. Windows losing focus hear of it before the one that
    // gains it.
    std::vector<std::shared_ptr<Slot>> lost;
    {
      std::lock_guard lock(mu_);
      if (focused) {
        for (auto& s : slots_) {
          if (s != slot && s->alive && s->record.focused) {
            s->record.focused = false;
            lost.push_back(s);
          }
        }
      }
      slot->record.focused = focused;
      // Focusing restores a minimized window; losing focus leaves the flag as it is.
      if (focused) slot->record.minimized = false;
    }
    for (auto& s : lost) s->host->on_focus_changed(false);
    slot->host->on_focus_changed(focused);
    touch();
    out = Result<void>{};
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<bool> HeadlessRuntime::inject_key_press(const std::string& label, KeyPress press) {
  std::optional<Result<bool>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    if (!slot) {
      out = no_window(label);
      return;
    }
    bool consumed = slot->host->on_key_press(press);
    if (!consumed) {
      std::lock_guard lock(mu_);
      slot->record.keys_to_page.push_back(press);
    }
    touch();
    out = consumed;
  });
  if (!r) return fail(r.error());
  return *out;
}

// Returns once the host has taken the call, not once it has answered: the probe may still be
// empty, and the test waits on it.
Result<std::shared_ptr<IpcProbe>> HeadlessRuntime::inject_ipc(const std::string& label,
                                                              IpcInjection call) {
  std::optional<Result<std::shared_ptr<IpcProbe>>> out;
  auto r = on_main([&] {
    auto slot = live_slot(label);
    if (!slot) {
      out = no_window(label);
      return;
    }
    IpcRequest req;
    req.command = call.command;
    req.args = call.args;
    // args_text wins over args. Malformed text gives a discarded value instead of an exception.
    // Repeated keys are gathered from the text itself, because {"a":1,"a":2} parses to an object
    // with a single a.
    if (call.args_text) {
      req.args = nlohmann::json::parse(*call.args_text, nullptr, false);
      req.repeated_keys = repeated_keys(*call.args_text);
    }
    req.bytes = call.bytes;
    req.top_frame = call.top_frame;
    {
      std::lock_guard lock(mu_);
      // Without a URL of its own, the call appears to come from the window's current page.
      req.frame_url = call.url.value_or(slot->record.url);
      switch (call.token) {
        case TokenMode::Own:
          req.token = slot->record.ipc_token;
          break;
        case TokenMode::Missing:
          break;
        case TokenMode::Wrong:
          // Takes the length of the window's own token, so a difference has to be found in the
          // contents.
          req.token = std::string(slot->record.ipc_token.size(), '0');
          break;
      }
    }
    auto probe = std::make_shared<IpcProbe>();
    // The answer may come long after this method has returned. The callback shares the probe but
    // holds the runtime by plain pointer, so the runtime must outlive it.
    slot->host->on_ipc(std::move(req), [this, probe](IpcOutcome o) {
      probe->deliver(std::move(o));
      touch();
    });
    out = probe;
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<void> HeadlessRuntime::inject_menu_click(const std::string& id) {
  return on_main([&] {
    // Before attach() there is no host, and the click succeeds without effect.
    if (host_) host_->on_menu_click(id);
    touch();
  });
}

Result<void> HeadlessRuntime::inject_open_urls(std::vector<std::string> urls) {
  return on_main([&] {
    if (host_) host_->on_open_urls(urls);
    touch();
  });
}

Result<void> HeadlessRuntime::inject_quit_request() {
  return on_main([&] {
    // Needs no touch() of its own, since the loop calls it after each task.
    if (host_) host_->on_quit_requested("a quit request");
  });
}

// Common part of answering message and file dialogs. An unknown id and a second answer fail alike,
// with a text such as "no open file dialog 7".
template <typename Pending, typename Deliver>
Result<void> HeadlessRuntime::answer_open(std::vector<Pending>& pending, std::uint64_t id,
                                          std::string_view what, Deliver deliver) {
  std::optional<Result<void>> out;
  auto r = on_main([&] {
    decltype(Pending::callback) cb;
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(pending.begin(), pending.end(),
                             [&](const Pending& p) { return p.record.id == id; });
      if (it == pending.end() || it->record.answered) {
        out = fail(std::string(what) + " " + std::to_string(id));
        return;
      }
      // The entry is marked and its callback moved out under the lock, then called without it. The
      // callback may open another dialog, which locks mu_ and can reallocate the vector, so the
      // iterator is not used after this block.
      it->record.answered = true;
      cb = std::move(it->callback);
    }
    if (cb) deliver(cb);
    touch();
    out = Result<void>{};
  });
  if (!r) return fail(r.error());
  return *out;
}

Result<void> HeadlessRuntime::answer_message(std::uint64_t id, MessageAnswer answer) {
  return answer_open(messages_, id, "no open message dialog",
                     [&](const MessageCallback& cb) { cb(answer); });
}

Result<void> HeadlessRuntime::answer_file_dialog(
    std::uint64_t id, std::optional<std::vector<std::filesystem::path>> paths) {
  return answer_open(file_dialogs_, id, "no open file dialog",
                     [&](const FileCallback& cb) { cb(paths); });
}

std::optional<FileDialog> HeadlessRuntime::open_file_dialog() const {
  std::lock_guard lock(mu_);
  // With several dialogs unanswered, the newest counts as the open one.
  for (auto it = file_dialogs_.rbegin(); it != file_dialogs_.rend(); ++it) {
    if (!it->record.answered) return it->record.dialog;
  }
  return std::nullopt;
}

Result<void> HeadlessRuntime::answer_open_file_dialog(
    std::optional<std::vector<std::filesystem::path>> paths) {
  // Only the id is taken under the lock, because answer_open() locks again. If that dialog is
  // answered by another thread in between, the call fails and does not move on to an older dialog.
  std::optional<std::uint64_t> id;
  {
    std::lock_guard lock(mu_);
    for (auto it = file_dialogs_.rbegin(); it != file_dialogs_.rend() && !id; ++it) {
      if (!it->record.answered) id = it->record.id;
    }
  }
  if (!id) return fail("no file dialog is open");
  return answer_file_dialog(*id, std::move(paths));
}

// -- records --

std::optional<WindowRecord> HeadlessRuntime::window(const std::string& label) const {
  // Unlike live_slot(), this also finds closed windows, so a test can inspect the record
  // afterwards. With a reused label the newest window wins.
  std::lock_guard lock(mu_);
  for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) {
    if ((*it)->record.label == label) return (*it)->record;
  }
  return std::nullopt;
}

std::vector<std::string> HeadlessRuntime::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& s : slots_) {
    // Uses the record's alive flag, which mu_ guards, and not the slot's, which belongs to the
    // main thread.
    if (s->record.alive) out.push_back(s->record.label);
  }
  return out;
}

std::optional<TrayRecord> HeadlessRuntime::tray(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return *it->second;
}

std::vector<MessageRecord> HeadlessRuntime::messages() const {
  std::lock_guard lock(mu_);
  std::vector<MessageRecord> out;
  for (auto& m : messages_) out.push_back(m.record);
  return out;
}

std::vector<FileDialogRecord> HeadlessRuntime::file_dialogs() const {
  std::lock_guard lock(mu_);
  std::vector<FileDialogRecord> out;
  for (auto& f : file_dialogs_) out.push_back(f.record);
  return out;
}

std::vector<Notification> HeadlessRuntime::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::vector<EmitRecord> HeadlessRuntime::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<AboutMetadata> HeadlessRuntime::abouts() const {
  std::lock_guard lock(mu_);
  return abouts_;
}

bool HeadlessRuntime::autostart() const {
  std::lock_guard lock(mu_);
  return autostart_;
}

std::vector<std::string> HeadlessRuntime::autostart_args() const {
  std::lock_guard lock(mu_);
  return autostart_args_;
}

int HeadlessRuntime::relaunches() const {
  std::lock_guard lock(mu_);
  return relaunches_;
}

int HeadlessRuntime::menu_redraws() const {
  std::lock_guard lock(mu_);
  return menu_redraws_;
}

// Stays true after the loop has ended; loop_ended() tells the two states apart.
bool HeadlessRuntime::loop_ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

bool HeadlessRuntime::loop_ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// -- Runtime --

void HeadlessRuntime::attach(AppHost* host, const Context*) {
  std::lock_guard lock(mu_);
  host_ = host;
}

// Runs the loop on a new thread and blocks the caller until it ends. The calling thread is thus
// not the main thread, and its calls to on_main() go through the queue.
void HeadlessRuntime::run(std::function<void()> on_ready) {
  std::thread loop([this, on_ready = std::move(on_ready)] {
    {
      std::lock_guard lock(mu_);
      // Set before on_ready, so that on_main() calls made from it run directly.
      main_id_ = std::this_thread::get_id();
    }
    if (on_ready) on_ready();
    {
      std::lock_guard lock(mu_);
      // Follows on_ready, so whoever waits for loop_ready() finds the setup done.
      ready_ = true;
    }
    touch();
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        queue_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        // Quitting comes before waiting tasks: with three still queued, none of them runs.
        if (quit_) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      // Frees what the task captured before touch() wakes the waiting threads.
      task = nullptr;
      touch();
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      // Set under the same lock as the swap, so no task can enter the queue after it was emptied.
      ended_ = true;
      dropped.swap(queue_);
    }
    // Dropped outside the lock: their destructors may try to post, which now fails.
    dropped.clear();
    touch();
  });
  loop.join();
}

// False means the task was refused. True does not promise that it runs, as a quit() may still come
// first and drop it.
bool HeadlessRuntime::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || quit_) return false;
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_all();
  return true;
}

bool HeadlessRuntime::is_main_thread() const {
  std::lock_guard lock(mu_);
  return main_id_ == std::this_thread::get_id();
}

// The loop checks quit_ between tasks, so the current one finishes. Called before run(), this ends
// the loop right after on_ready.
void HeadlessRuntime::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  queue_cv_.notify_all();
}

Result<std::unique_ptr<NativeWindow>> HeadlessRuntime::create_window(const WindowSpec& spec,
                                                                     WindowHost* host) {
  auto slot = std::make_shared<Slot>();
  slot->host = host;
  {
    std::lock_guard lock(mu_);
    if (next_window_error_) {
      std::string e = *std::move(next_window_error_);
      next_window_error_.reset();
      // The slot is not in slots_ yet, so a failed creation leaves no record behind.
      return fail(e);
    }
    WindowRecord& r = slot->record;
    r.label = spec.label;
    r.url = spec.url;
    r.title = spec.title;
    r.visible = spec.visible;
    // A window created hidden does not get the focus, whatever the spec asks.
    r.focused = spec.focused && spec.visible;
    r.background = spec.background;
    r.theme = spec.theme;
    r.drag_drop_handler = spec.drag_drop_handler;
    r.opener = spec.opener_label;
    r.ipc_token = spec.ipc_token;
    std::optional<Monitor> primary =
        primary_ < monitors_.size() ? std::optional(monitors_[primary_]) : std::nullopt;
    // Logical sizes and positions are converted with the primary monitor's scale: at 1.5 the
    // default 800 by 600 becomes 1200 by 900. With no primary monitor the scale is 1.
    double scale = primary ? primary->scale_factor : 1.0;
    if (spec.position) {
      r.position = Position::in_logical(spec.position->x, spec.position->y).to_physical(scale);
    } else if (primary) {
      r.position = primary->work_area.position;
    }
    LogicalSize inner = spec.inner_size.value_or(LogicalSize{800, 600});
    r.inner_size = Size::in_logical(inner.width, inner.height).to_physical(scale);
    if (spec.min_inner_size) {
      r.min_size = Size::in_logical(spec.min_inner_size->width, spec.min_inner_size->height)
                       .to_physical(scale);
      // Each axis is raised on its own: 800 by 600 with a minimum of 1000 by 500 gives 1000 by
      // 600.
      r.inner_size.width = std::max(r.inner_size.width, r.min_size->width);
      r.inner_size.height = std::max(r.inner_size.height, r.min_size->height);
    }
    if (r.focused) {
      // Runs before the new slot is added, so that one keeps its flag. The others change in their
      // records only; their hosts get no on_focus_changed() from here.
      for (auto& s : slots_) s->record.focused = false;
    }
    slots_.push_back(slot);
  }
  touch();
  if (auto_page_load()) queue_page_load(slot, spec.url);
  return std::unique_ptr<NativeWindow>(std::make_unique<HeadlessWindow>(*this, slot));
}

std::vector<Monitor> HeadlessRuntime::monitors() {
  std::lock_guard lock(mu_);
  return monitors_;
}

std::optional<Monitor> HeadlessRuntime::primary_monitor() {
  std::lock_guard lock(mu_);
  if (primary_ < monitors_.size()) return monitors_[primary_];
  return std::nullopt;
}

void HeadlessRuntime::on_emit(const std::optional<std::string>& target, const std::string& event,
                              const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(mu_);
    emitted_.push_back({target, event, payload});
  }
  touch();
}

void HeadlessRuntime::menus_changed() {
  {
    std::lock_guard lock(mu_);
    ++menu_redraws_;
  }
  touch();
}

Result<std::unique_ptr<NativeTray>> HeadlessRuntime::create_tray(const TraySpec& spec) {
  auto rec = std::make_shared<TrayRecord>();
  rec->id = spec.id;
  rec->icon = spec.icon;
  rec->tooltip = spec.tooltip;
  if (spec.menu) rec->menu = Menu(spec.menu);
  {
    std::lock_guard lock(mu_);
    // A later tray with the same id takes this place, and tray() then reports the new one.
    trays_[spec.id] = rec;
  }
  touch();
  return std::unique_ptr<NativeTray>(std::make_unique<HeadlessTray>(*this, rec));
}

void HeadlessRuntime::show_message(const MessageDialog& dialog, MessageCallback callback) {
  {
    std::lock_guard lock(mu_);
    // Message and file dialogs draw from one counter, so an id is never shared between them. The
    // callback is stored until answer_message() calls it.
    messages_.push_back({{next_dialog_++, dialog, false}, std::move(callback)});
  }
  touch();
}

void HeadlessRuntime::pick_files(const FileDialog& dialog, FileCallback callback) {
  {
    std::lock_guard lock(mu_);
    file_dialogs_.push_back({{next_dialog_++, dialog, false}, std::move(callback)});
  }
  touch();
}

void HeadlessRuntime::show_about(const AboutMetadata& about) {
  {
    std::lock_guard lock(mu_);
    abouts_.push_back(about);
  }
  touch();
}

Result<void> HeadlessRuntime::notify(const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(mu_);
    // A scripted failure returns before anything is recorded or reported.
    if (notify_error_) return fail(*notify_error_);
    notifications_.push_back({title, body});
  }
  touch();
  return {};
}

Result<bool> HeadlessRuntime::autostart_enabled() {
  std::lock_guard lock(mu_);
  if (autostart_error_) return fail(*autostart_error_);
  return autostart_;
}

Result<void> HeadlessRuntime::set_autostart(bool enabled, const std::vector<std::string>& args) {
  {
    std::lock_guard lock(mu_);
    // The same error also fails autostart_enabled(). The earlier setting and its arguments stay as
    // they were.
    if (autostart_error_) return fail(*autostart_error_);
    autostart_ = enabled;
    autostart_args_ = args;
  }
  touch();
  return {};
}

SecondLaunch HeadlessRuntime::launch() const {
  std::lock_guard lock(mu_);
  return launch_;
}

Result<void> HeadlessRuntime::relaunch() {
  {
    std::lock_guard lock(mu_);
    // Only counts the request; no process is started and the loop keeps running.
    ++relaunches_;
  }
  touch();
  return {};
}

}  // namespace corvane::framework::headless

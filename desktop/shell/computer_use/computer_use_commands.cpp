/*
 * Answers the Computer Use commands of a dashboard window. Each command checks the caller first
 * and takes the backend port from that check, then does its blocking part on a worker; if the
 * worker ends without an answer, a fixed sentence stands in. The window overloads build an
 * environment per call and forward to the overloads that take one. What links one call to the next
 * is the recent app choice in the app's managed state: saves and approvals work on a copy of it,
 * and clear the record after success only if it still equals that copy.
 */
#include "corvane/shell/computer_use/computer_use_commands.h"

#include <future>
#include <memory>

#include "corvane/framework/app.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/computer_use/blocking_worker.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/port_choice.h"
#include "corvane/shell/server_link/dashboard_caller.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// Reads the port once and returns the value that the caller was checked with, so the later request
// goes to that same port even if env.port() would answer differently by then.
Result<std::uint16_t> check_caller(const ComputerUseEnv& env, const ComputerUseCaller& caller) {
  auto port = check_dashboard_caller(caller.label, caller.url, env.port(),
                                     computer_use_page_allowed, kComputerUseRefusal);
  if (!port) return fail(port.error());
  return *port;
}

// Asks the event loop for one answer and waits at most `timeout`; nullopt when the step could
// not be handed over, `timed_out` when no answer came (or the step was dropped unanswered).
template <typename T>
struct MainAnswer {
  // Keeps a step that was not handed over apart from one that gave no answer; find_installed_app
  // has a different sentence for each.
  bool posted = false;
  std::optional<T> value;
};

// Must not be called on the event-loop thread: the wait would hold up the thread that has to run
// the step.
template <typename T>
MainAnswer<T> ask_main_thread(const ComputerUseEnv& env, std::function<T()> step,
                              Clock::Duration timeout) {
  // Shared because std::function needs a copyable callable and a std::promise can only be moved.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  MainAnswer<T> out;
  // The promise and the step are captured by value, since the loop may run this after the time-out
  // has already ended the call; the late answer then goes to a promise that nobody reads.
  auto posted = env.post_main ? env.post_main([promise, step] { promise->set_value(step()); })
                              : Result<void>(fail("no event loop"));
  // Leaves the posted step as the only owner. If the loop drops it without running it, the promise
  // is destroyed, the future becomes ready with a broken-promise error and the wait ends at once;
  // with a reference still held here it would last the whole time-out.
  promise.reset();
  if (!posted) return out;
  out.posted = true;
  if (answer.wait_for(timeout) != std::future_status::ready) return out;
  // get() throws future_error for a dropped step; `value` then stays empty, the same result as a
  // time-out.
  try {
    out.value = answer.get();
  } catch (const std::future_error&) {
  }
  return out;
}

}  // namespace

// The keys are the same with and without a bundle: a missing one gives a null `path`, not an
// absent key.
json computer_use_permissions_record(const std::string& app_identifier,
                                     const std::optional<std::filesystem::path>& bundle) {
  return {{"supported", false},
          {"accessibility", false},
          {"screen_recording", false},
          {"bundle_id", app_identifier},
          {"build",
           {{"path", bundle ? json(bundle->string()) : json(nullptr)},
            {"other_copy", nullptr},
            {"grants_belong_to_other_copy", false}}}};
}

Result<std::optional<ApprovedApp>> find_installed_app(const ComputerUseEnv& env,
                                                      const std::string& bundle_id) {
  // On this system the event loop knows no installed apps: its step answers "no app".
  auto worker = run_blocking_worker([&] {
    // The inner step copies `bundle_id` because it may run after this call has timed out. The
    // worker around it can capture by reference, as run_blocking_worker joins its thread before
    // returning.
    return ask_main_thread<std::optional<ApprovedApp>>(
        env, [bundle_id]() -> std::optional<ApprovedApp> { return std::nullopt; },
        env.lookup_timeout);
  });
  // Three layers are peeled off here: an empty `worker` means the work threw, an empty
  // `worker->value` means no answer came in time, and an empty optional inside that value is the
  // real answer "no app", which is returned as a success.
  if (!worker) return fail("The installed app lookup did not finish.");
  if (!worker->posted) return fail("Cannot look up that app on this Mac.");
  if (!worker->value) return fail("The installed app lookup timed out. Choose the app instead.");
  return *worker->value;
}

// The page supplies only `enabled`; the apps come from the recent pick, so a page cannot name apps
// of its own.
JsonAnswer computer_use_save(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                             bool enabled) {
  auto port = check_caller(env, caller);
  if (!port) return fail(port.error());
  auto page = caller_page_path(caller.url);
  if (!page) return fail(page.error());
  if (*page != kSettingsPagePath) return fail("Change approved apps in Computer Use settings.");
  // This copy decides both what is sent and, later, whether the record may be cleared, so it is
  // read once and kept. A broken record ends the command before any request goes out.
  auto copy = env.choice->read();
  if (!copy) return fail(copy.error());
  // For a pick made 130 s ago this is nullopt: enabling then fails when the body is built, while
  // turning off still sends its empty list.
  const auto apps = recent_choice_apps(*copy, *page, env.clock->now());
  auto body = computer_use_settings_body(enabled, apps);
  if (!body) return fail(body.error());
  auto saved = run_blocking_worker([&]() -> JsonAnswer {
    // A failed save and a save that turns Computer Use off both leave the pick in place, so it can
    // still serve an enabling save while it is fresh.
    auto data =
        save_computer_use_settings(env.backend, *port, "PUT", "/api/desktop/computer-use", *body);
    // A choice serves one enabling save; a newer choice made meanwhile stays.
    if (data && enabled) env.choice->clear_if_same(*copy);
    return data;
  });
  // Empty only when the worker threw; a refusal by the backend is an answer and is returned below.
  if (!saved) return fail("Computer Use settings were not saved.");
  return *saved;
}

JsonAnswer computer_use_runtime(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                                const std::string& action) {
  auto port = check_caller(env, caller);
  if (!port) return fail(port.error());
  auto done = run_blocking_worker([&]() -> JsonAnswer {
    if (action == "start") {
      // The settings are checked before the system requirement is reported, so a page with
      // Computer Use turned off hears about that first.
      auto settings = fetch_computer_use_settings(env.backend, *port);
      if (!settings) return fail(settings.error());
      return fail("Computer Use currently requires macOS 13 or later.");
    }
    if (action == "stop") {
      // Stopping asks the backend nothing, so it works with Computer Use turned off or the backend
      // unreachable; null stands for success without data.
      if (auto problem = wait_computer_use_helper()) return fail(*problem);
      return json(nullptr);
    }
    return fail("Unknown Computer Use lifecycle action.");
  });
  if (!done) return fail("Computer Use did not finish starting.");
  return *done;
}

JsonAnswer computer_use_permissions(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                                    const std::string& /*action: the same report for every one*/) {
  auto port = check_caller(env, caller);
  if (!port) return fail(port.error());
  // Another copy of the application is looked for on the event loop; this system has none, and
  // no answer within the time counts as none too.
  (void)run_blocking_worker([&] {
    // Neither outcome reaches the report, where `other_copy` is always null. The wait lasts at
    // most `other_copy_timeout`, 2 s by default, and is over before the settings request begins.
    return ask_main_thread<std::optional<std::string>>(
               env, [] { return std::optional<std::string>(); }, env.other_copy_timeout)
        .posted;
  });
  auto record = run_blocking_worker([&]() -> JsonAnswer {
    // The report depends on ready settings too: when the check fails, the page gets its sentence
    // instead of a record.
    auto settings = fetch_computer_use_settings(env.backend, *port);
    if (!settings) return fail(settings.error());
    std::optional<std::filesystem::path> bundle;
    // An unset function, an unknown path and an executable outside any bundle all lead to a null
    // `build.path`, not to a failure.
    if (env.executable_path) {
      if (auto exe = env.executable_path()) bundle = find_app_bundle(*exe);
    }
    return computer_use_permissions_record(env.app_identifier, bundle);
  });
  if (!record) return fail("The native permission check did not complete.");
  return *record;
}

// Approves one app for a chat page. What is sent is the picked record, name included; `bundle_id`
// from the page only has to match it.
JsonAnswer computer_use_approve_app(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                                    const std::string& bundle_id) {
  auto port = check_caller(env, caller);
  if (!port) return fail(port.error());
  if (!valid_bundle_identifier(bundle_id)) return fail("Choose a specific app bundle identifier.");
  auto page = caller_page_path(caller.url);
  if (!page) return fail(page.error());
  // The page rule admits the settings page and chat threads, so turning the settings page away
  // here leaves the chat threads.
  if (*page == kSettingsPagePath) return fail("Approve a requested app from its chat.");
  auto copy = env.choice->read();
  if (!copy) return fail(copy.error());
  auto app = match_recent_choice(*copy, *page, env.clock->now(), bundle_id);
  // A pick of two apps does not match even if one of them has this identifier. The lookup then
  // only chooses which failure sentence the page gets.
  if (!app) {
    auto found = find_installed_app(env, bundle_id);
    if (!found) return fail(found.error());
    // The lookup never finds an app here; a found one would still need the owner's confirmation.
    return fail("That app is not installed on this Mac. Choose the app instead.");
  }
  auto saved = run_blocking_worker([&]() -> JsonAnswer {
    std::string body;
    // dump() throws on text that is not UTF-8. Caught here, it gets its own sentence; left to the
    // worker, it would be reported as an approval that was not saved.
    try {
      body = to_json(*app).dump();
    } catch (const json::exception&) {
      return fail("Cannot prepare the app approval.");
    }
    auto data = save_computer_use_settings(env.backend, *port, "POST",
                                           "/api/desktop/computer-use/apps", body);
    if (data) env.choice->clear_if_same(*copy);
    return data;
  });
  if (!saved) return fail("The app approval was not saved.");
  return *saved;
}

JsonAnswer computer_use_choose_apps(const ComputerUseEnv& env, const ComputerUseCaller& caller) {
  auto port = check_caller(env, caller);
  if (!port) return fail(port.error());
  auto page = caller_page_path(caller.url);
  if (!page) return fail(page.error());
  // An earlier pick is gone even when this one fails.
  if (auto emptied = env.choice->empty(); !emptied) return fail(emptied.error());
  auto picked = run_blocking_worker([&] { return run_app_picker(env.picker, *page); });
  if (!picked) return fail("The app picker closed unexpectedly.");
  // `picked` wraps the picker's own Result: the outer layer is empty when the picker threw, the
  // inner one carries its error or the apps, hence the double dereference below.
  if (!*picked) return fail(picked->error());
  return to_json(**picked);
}

JsonAnswer computer_use_app_info(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                                 const std::string& bundle_id) {
  auto port = check_caller(env, caller);
  if (!port) return fail(port.error());
  if (!valid_bundle_identifier(bundle_id)) return fail("Choose a specific app bundle identifier.");
  auto found = find_installed_app(env, bundle_id);
  if (!found) return fail(found.error());
  if (!*found) return json(nullptr);
  // The keys differ from those of to_json, which writes `bundle_id`, so that function cannot stand
  // in here.
  return json{{"bundleId", (*found)->bundle_id}, {"name", (*found)->name}};
}

ComputerUseEnv default_computer_use_env(const framework::App& app,
                                        const platform::EnvLookup& lookup) {
  ComputerUseEnv env;
  // The port variable only has to be present; its value is not read here. Without it, or with an
  // empty tool name, `picker.plist_tool` keeps its default.
  if (lookup && lookup("CORVANE_DESKTOP_PORT")) {
    if (auto tool = lookup("CORVANE_DESKTOP_TEST_PLIST_TOOL"); tool && !tool->empty()) {
      env.picker.plist_tool = *tool;
    }
  }
  // Holds its own copy of `app` and asks for the port when a command runs, not when the
  // environment is built.
  env.port = [app] { return app_backend_port(app); };
  env.backend = default_backend_link(app_launch_secret(app));
  env.clock = &system_clock();
  // The app keeps the record for as long as it runs.
  env.choice = recent_app_choice(app).get();
  env.picker.pick_files = dialog_picker(app);
  // The age of a pick is this clock's now() minus `chosen_at`, which means something only if both
  // moments come from the same clock.
  env.picker.clock = env.clock;
  env.picker.choice = env.choice;
  env.post_main = [app](std::function<void()> step) { return app.post_main(std::move(step)); };
  env.executable_path = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    // On Linux this link names the running executable. If it cannot be read, the permission report
    // merely lacks its bundle path.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
  };
  return env;
}

namespace {

// An unreadable URL is no failure here: it travels on as nullopt, and the caller check at the
// start of each command deals with it.
ComputerUseCaller caller_of(const framework::WebviewWindow& window) {
  ComputerUseCaller caller{window.label(), std::nullopt};
  if (auto url = window.url()) caller.url = std::move(*url);
  return caller;
}

}  // namespace

// The IPC bodies: the calling window, and the process's environment.
Result<json> computer_use_save(const framework::WebviewWindow& window, bool enabled) {
  // The environment is a temporary that lives until the call returns. That is long enough: the
  // workers are joined by then, and a step that ask_main_thread leaves on the event loop holds
  // copies.
  return computer_use_save(default_computer_use_env(window.app()), caller_of(window), enabled);
}
Result<json> computer_use_runtime(const framework::WebviewWindow& window,
                                  const std::string& action) {
  return computer_use_runtime(default_computer_use_env(window.app()), caller_of(window), action);
}
Result<json> computer_use_permissions(const framework::WebviewWindow& window,
                                      const std::string& action) {
  return computer_use_permissions(default_computer_use_env(window.app()), caller_of(window),
                                  action);
}
Result<json> computer_use_app_info(const framework::WebviewWindow& window,
                                   const std::string& bundle_id) {
  return computer_use_app_info(default_computer_use_env(window.app()), caller_of(window),
                               bundle_id);
}
Result<json> computer_use_choose_apps(const framework::WebviewWindow& window) {
  return computer_use_choose_apps(default_computer_use_env(window.app()), caller_of(window));
}
Result<json> computer_use_approve_app(const framework::WebviewWindow& window,
                                      const std::string& bundle_id) {
  return computer_use_approve_app(default_computer_use_env(window.app()), caller_of(window),
                                  bundle_id);
}

// No Computer Use helper is ever started on this system, so there is nothing to stop.
std::optional<std::string> wait_computer_use_helper() { return std::nullopt; }

}  // namespace corvane::desktop

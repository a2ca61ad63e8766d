/*
 * Carries a proposed grant from the page to the backend, with the owner's answer in between.
 * server_access_grant_on checks the calling window, reads the linked organisation, builds the
 * dialog text and the request body from the same entry, claims the app-wide flag, blocks on the
 * dialog and then posts the body. Each failed step returns its text at once, so nothing is sent
 * unless the steps before it passed. The clock is a parameter, which server_access_grant fills
 * with the system clock.
 */
#include "corvane/shell/server_link/access_grant.h"

#include <future>
#include <memory>

#include "corvane/framework/dialog.h"
#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/backend_state.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/server_link/dashboard_caller.h"
#include "corvane/shell/window/server_use_tray.h"

namespace corvane::desktop {

namespace {

// Releases `grant_pending` on every way out.
struct PendingClaim {
  // A reference, so the window state holding the flag must outlive this guard; the caller keeps
  // its handle in a variable declared earlier.
  std::atomic<bool>& pending;
  ~PendingClaim() { pending.store(false); }
};

}  // namespace

std::optional<std::string> current_org_connection(const framework::App& app) {
  auto tray = app.try_state<ServerUseTray>();
  if (!tray) return std::nullopt;
  // Held until the name has been copied into the return value.
  std::lock_guard lock(*tray->mu);
  return tray->shown->status.org_name;
}

Result<Confirmation> native_confirmation(const framework::App& app, const std::string& title,
                                         const std::string& message, const Clock& clock) {
  const Clock::TimePoint opened = clock.now();
  framework::MessageDialog dialog;
  dialog.kind = framework::MessageKind::Warning;
  dialog.title = title;
  dialog.text = message;
  dialog.buttons = framework::MessageButtons::OkCancel;
  dialog.ok_label = "Allow";
  dialog.cancel_label = "Don't Allow";
  dialog.parentless = true;
  auto answer = std::make_shared<std::promise<framework::MessageAnswer>>();
  auto future = answer->get_future();
  auto shown = framework::Dialogs(app).message(
      std::move(dialog), [answer](framework::MessageAnswer a) { answer->set_value(a); });
  if (!shown) return fail(shown.error());
  answer.reset();  // only the callback keeps it: a dialog dropped unanswered breaks the promise
  framework::MessageAnswer got;
  try {
    // Blocks this thread until the callback runs. A broken promise arrives here as future_error.
    got = future.get();
  } catch (const std::future_error&) {
    return fail("the dialog was dropped unanswered");
  }
  const Clock::TimePoint closed = clock.now();
  // A clock that stepped back during the dialog gives zero, which the caller then treats as
  // answered too quickly.
  return Confirmation{got == framework::MessageAnswer::Ok,
                      closed > opened ? closed - opened : Clock::Duration::zero()};
}

std::expected<nlohmann::json, std::string> save_access_grant(
    const std::string& body, std::uint16_t port, const std::optional<std::string>& secret) {
  return parse_grant_save_answer(
      backend_http_request(port, "POST", "/api/desktop/server-link/access/entries", secret, body,
                           std::chrono::seconds(2), std::chrono::seconds(30)));
}

Result<nlohmann::json> server_access_grant(const framework::WebviewWindow& window,
                                           const nlohmann::json& entry) {
  return server_access_grant_on(window, entry, system_clock());
}

Result<nlohmann::json> server_access_grant_on(const framework::WebviewWindow& window,
                                              const nlohmann::json& entry, const Clock& clock) {
  auto port = check_dashboard_caller(window, server_access_page_allowed, kServerAccessRefusal);
  if (!port) return fail(port.error());
  const framework::App app = window.app();
  const auto org = current_org_connection(app);
  if (!org) return fail("This computer is not connected to an organisation's Corvane.");
  auto description = describe_access_grant(entry, *org);
  if (!description) return fail(description.error());
  // Built before the dialog opens, so a change of organisation while it is open does not alter
  // what is sent.
  const std::string body = grant_save_body(entry, *org);
  const auto windows = app_window_state(app);
  if (!windows) return fail("The confirmation closed unexpectedly.");
  // The exchange returns the earlier value: true means another call holds the flag. That return
  // comes before PendingClaim exists, so it cannot clear the other call's claim.
  if (windows->grant_pending.exchange(true)) {
    return fail("Another grant is waiting for your answer.");
  }
  PendingClaim claim{windows->grant_pending};
  auto confirmed = native_confirmation(app, description->title, description->message, clock);
  if (!confirmed) return fail("The confirmation closed unexpectedly.");
  // duration_cast drops the fraction: 999 ms counts as 0 and is refused, 1000 ms counts as 1 and
  // passes.
  if (!confirmed->allowed ||
      std::chrono::duration_cast<std::chrono::seconds>(confirmed->open_time).count() < 1) {
    return fail("Not confirmed. Nothing was granted.");
  }
  auto saved = save_access_grant(body, *port, app_launch_secret(window.app()));
  if (!saved) return fail(saved.error());
  return *saved;
}

}  // namespace corvane::desktop

/*
 * Carries one offered update from download through verification and staging to installation, and
 * mirrors its phase in the menu, the tray and the windows. start_update_download spawns a task
 * that runs update_download_thread, which ends in mark_update_ready or mark_update_failed;
 * begin_install then claims the staged offer for either the restart or the quit path. The offer
 * can be replaced or dropped while a task runs, so tasks compare its version under offer_mu before
 * they write to it. Locks are held for short copies and writes and released before hooks, events
 * and menu changes.
 */
#include "corvane/shell/updater/update_state.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "corvane/framework/app.h"
#include "corvane/framework/webview_window.h"
#include "corvane/log_redaction/redact.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/updater/update_download.h"
#include "corvane/shell/updater/update_files.h"
#include "corvane/shell/updater/update_signature.h"

namespace corvane::desktop {
namespace fs = std::filesystem;
using log_redaction::version_label;

namespace {

void log_line(const UpdaterState& state, const std::string& line) {
  if (state.deps.log) state.deps.log(line);
}

// A failed emit is logged and then dropped, so an unreachable window does not stop an update.
// Status and progress events pass false for `log_success`, which keeps these frequent events out
// of the log.
void emit_main(const framework::App& app, const UpdaterState& state, std::string_view event,
               const nlohmann::ordered_json& payload, bool log_success) {
  auto r = app.emit_to("main", event, payload);
  if (!r) {
    log_line(state, fmt::format("could not emit {}: {}", event, r.error().message));
  } else if (log_success) {
    log_line(state, fmt::format("emitted {} to the main window", event));
  }
}

nlohmann::json offer_payload(const OfferedUpdate& offer) {
  return {{"version", offer.release.version},
          {"currentVersion", offer.release.current_version},
          {"notes", offer.release.notes ? nlohmann::json(*offer.release.notes) : nullptr}};
}

}  // namespace

const char* phase_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Available:
      return "available";
    case UpdatePhase::Downloading:
      return "downloading";
    case UpdatePhase::Ready:
      return "ready";
    case UpdatePhase::Failed:
      return "failed";
    case UpdatePhase::Waiting:
      return "waiting";
    case UpdatePhase::Restarting:
      return "restarting";
    case UpdatePhase::Installing:
      return "installing";
  }
  // Reached only by a value outside the enumerators handled above; the switch has no default, so
  // compilers can warn when a new phase lacks a name.
  return "none";
}

// The phase is a snapshot and may be outdated once the lock is released. Code that acts on a phase
// has to test and change it under one lock, as begin_install does.
std::optional<UpdatePhase> offered_phase(const UpdaterState& state) {
  std::lock_guard lock(state.offer_mu);
  if (!state.offer) return std::nullopt;
  return state.offer->phase;
}

void remember_offered_update(UpdaterState& state, OfferedUpdate offer) {
  std::lock_guard lock(state.offer_mu);
  state.offer = std::move(offer);
}

// Takes the two locks one after the other, never nested, so no lock order arises between them.
// "deferred" is true only for the version on offer: a deferral of "1.2.0" reads as false once
// "1.3.0" is offered. Without an offer the result is JSON null.
nlohmann::ordered_json build_update_status(const UpdaterState& state) {
  std::optional<std::string> deferred;
  {
    std::lock_guard lock(state.deferred_mu);
    deferred = state.deferred_version;
  }
  std::optional<OfferedUpdate> copy;
  {
    std::lock_guard lock(state.offer_mu);
    copy = state.offer;
  }
  if (!copy) return nullptr;
  const auto& r = copy->release;
  return {{"state", phase_name(copy->phase)},
          {"version", r.version},
          {"currentVersion", r.current_version},
          {"versionLabel", version_label(r.version)},
          {"currentVersionLabel", version_label(r.current_version)},
          {"notes", r.notes ? nlohmann::ordered_json(*r.notes) : nullptr},
          {"percent", copy->percent},
          {"deferred", deferred && *deferred == r.version}};
}

// Call it without holding offer_mu or deferred_mu, because build_update_status locks both. The
// state must already hold the new phase, since the payload is built from it here.
void emit_update_status(const framework::App& app, const UpdaterState& state) {
  if (state.ui.emit_update_dialog) state.ui.emit_update_dialog(app);
  emit_main(app, state, "corvane://update-status", build_update_status(state), false);
}

void emit_update_offer(const framework::App& app, const UpdaterState& state, std::string_view event,
                       const OfferedUpdate& offer) {
  emit_main(app, state, event, offer_payload(offer), true);
}

void emit_update_error(const framework::App& app, const UpdaterState& state,
                       std::string_view version, std::string_view reason) {
  emit_main(app, state, "corvane://update-error", {{"version", version}, {"reason", reason}}, true);
}

void set_updater_menu_text(const UpdaterState& state, const std::string& text, bool enabled) {
  // Both entries are optional, and one that is absent is skipped. Going through both here keeps
  // the tray's and the application menu's texts the same.
  for (const auto* item : {&state.install_item, &state.deps.app_menu_item}) {
    if (!*item) continue;
    (void)(*item)->set_text(text);
    (void)(*item)->set_enabled(enabled);
  }
}

void set_tray_status(const UpdaterState& state, std::optional<std::string> title,
                     std::optional<std::string> tooltip) {
  if (!state.deps.tray_icon) return;
  (void)state.deps.tray_icon->set_title(std::move(title));
  (void)state.deps.tray_icon->set_tooltip(std::move(tooltip));
}

void show_install_item_once(const framework::App& app, UpdaterState& state) {
  // The exchange lets one caller through, even when two threads arrive together. The flag is set
  // before the checks below, so the insertion is tried once per state.
  if (state.install_item_shown.exchange(true)) return;
  if (!state.deps.tray_menu || !state.install_item) return;
  (void)state.deps.tray_menu->insert(*state.install_item, 0);
  // The separator goes to position 1, directly below the item just put at 0. If it cannot be
  // created, the item stays without one.
  auto sep = framework::MenuEntry::separator(app);
  if (!sep) return;
  (void)state.deps.tray_menu->insert(*sep, 1);
  std::lock_guard lock(state.separator_mu);
  state.install_separator = *sep;
}

// Also serves as the retry after a failure: percent and failure text are reset together with the
// phase, so the status does not show the last attempt's values. The release is copied under the
// lock, and the rest works on that copy.
void start_update_download(const framework::App& app, UpdaterState& state) {
  std::optional<framework::updater::Release> release;
  {
    std::lock_guard lock(state.offer_mu);
    if (!state.offer) return;
    state.offer->phase = UpdatePhase::Downloading;
    state.offer->percent = 0;
    state.offer->failure.reset();
    release = state.offer->release;
  }
  show_install_item_once(app, state);
  set_updater_menu_text(
      state, fmt::format("Downloading Update {}\u2026", version_label(release->version)), false);
  emit_update_status(app, state);
  // The task outlives this call and so needs a share in the state's ownership, which a plain
  // reference cannot give. The address comparison makes sure that the shared object is the one
  // changed above.
  auto shared = app.try_state<UpdaterState>();
  if (!shared || shared.get() != &state) return;
  spawn_app_task(
      app, "update download",
      [app, shared, r = std::move(*release)](std::stop_token stop) {
        update_download_thread(app, shared, r, stop);
      },
      [shared](std::string_view line) { log_line(*shared, std::string(line)); });
}

// Announces an offer whose phase and staged_path the caller has already set; it does not set them
// itself. One copy of the offer feeds the texts and events, so they all name the same version even
// if the offer changes meanwhile.
void mark_update_ready(const framework::App& app, UpdaterState& state) {
  std::optional<OfferedUpdate> copy;
  {
    std::lock_guard lock(state.offer_mu);
    if (!state.offer) return;
    copy = state.offer;
  }
  const std::string label = version_label(copy->release.version);
  show_install_item_once(app, state);
  set_updater_menu_text(state, fmt::format("Install Update {}\u2026", label), true);
  if (state.deps.app_menu_item) {
    log_line(state, fmt::format("app menu item now {}", state.deps.app_menu_item->text()));
  }
  set_tray_status(state, std::nullopt,
                  fmt::format("{} \u2014 {} is ready", state.deps.product_name, label));
  emit_update_offer(app, state, "corvane://update-ready", *copy);
  emit_update_status(app, state);
  bool auto_update = false;
  {
    std::lock_guard lock(state.settings_mu);
    auto_update = state.settings.auto_update;
  }
  // The order of the cases is the precedence: a required update asks for the restart when idle
  // whatever auto_update says, an automatic one is just logged here, and only otherwise is the
  // user asked through the dialog.
  if (state.install_when_ready.load()) {
    log_line(state, fmt::format("update {} is required; installing once no agent work runs",
                                copy->release.version));
    if (state.ui.restart_when_idle) state.ui.restart_when_idle(app);
  } else if (auto_update) {
    log_line(state,
             fmt::format("update {} will install at the first safe moment", copy->release.version));
  } else {
    open_update_dialog_once(app, state, copy->release.version);
  }
}

void mark_update_failed(const framework::App& app, UpdaterState& state, std::string_view version,
                        std::string_view reason) {
  {
    std::lock_guard lock(state.offer_mu);
    // A late failure of "1.2.0" must not mark an offer of "1.3.0" as failed, so a version mismatch
    // returns before the menu, the tray or the events change.
    if (!state.offer || state.offer->release.version != version) return;
    state.offer->phase = UpdatePhase::Failed;
    state.offer->failure = std::string(reason);
  }
  // The item was disabled when the download began; enabling it again is what lets the user start
  // another try.
  set_updater_menu_text(
      state, fmt::format("Update {} Failed \u2014 Try Again\u2026", version_label(version)), true);
  set_tray_status(state, std::nullopt, state.deps.product_name);
  // `reason` is worded as the end of a sentence: "could not be verified" becomes "The update could
  // not be verified. Nothing was changed." New reasons have to fit that pattern.
  emit_update_error(app, state, version,
                    fmt::format("The update {}. Nothing was changed.", reason));
  emit_update_status(app, state);
}

// Opens the dialog at most once in a row for the same version, and not at all for a version
// already deferred to quit. The deferral is copied first so that deferred_mu is not held together
// with dialog_mu.
void open_update_dialog_once(const framework::App& app, UpdaterState& state,
                             const std::string& version) {
  std::optional<std::string> deferred;
  {
    std::lock_guard lock(state.deferred_mu);
    deferred = state.deferred_version;
  }
  {
    std::lock_guard lock(state.dialog_mu);
    // The test and the assignment share one lock; apart, two threads could both pass the test and
    // open two dialogs.
    if (state.dialog_opened_for == version || deferred == version) return;
    state.dialog_opened_for = version;
  }
  log_line(state, fmt::format("opening the update dialog for {}", version));
  if (state.ui.spawn_update_dialog) state.ui.spawn_update_dialog(app, false);
}

// Body of the download task. It owns a share of the state and its own copy of the release, so a
// changed offer does not alter what is being downloaded. Early returns for failures go through
// mark_update_failed; the joining one does not, because the running download reports its own
// result.
void update_download_thread(const framework::App& app, std::shared_ptr<UpdaterState> state,
                            framework::updater::Release release, std::stop_token stop) {
  Clock& clock = state->deps.clock ? *state->deps.clock : system_clock();
  const auto started = clock.now();
  auto target = staged_update_path(state->deps.data_dir, release.version);
  if (!target) {
    log_line(*state, fmt::format("update download failed: {}", target.error().message));
    mark_update_failed(app, *state, release.version, "could not be downloaded");
    return;
  }
  // One download per staged file at a time: a second start joins the running one.
  bool joined = false;
  {
    std::lock_guard lock(state->downloads_mu);
    // insert reports false in `second` when the path is already in the set, so the test and the
    // claim are a single step.
    joined = !state->downloads.insert(*target).second;
  }
  if (joined) {
    log_line(*state, fmt::format("update {} is already downloading", release.version));
    return;
  }
  // Frees the claimed path on each return below, also after a failure. Otherwise the next try
  // would find the path still taken and take itself for a joined start. It is created after the
  // joined check, so a second start does not release the first one's claim.
  struct Release_ {
    UpdaterState& s;
    fs::path t;
    ~Release_() {
      std::lock_guard lock(s.downloads_mu);
      s.downloads.erase(t);
    }
  } releaser{*state, *target};

  DownloadPlan plan;
  plan.url = release.download_url;
  plan.target = *target;
  plan.stop = stop;
  // Both conditions are needed: a test feed address is set and the download host is loopback. A
  // test launch that downloads from another host keeps the normal certificate check.
  plan.accept_any_certificate = test_update_endpoint(state->deps.env).has_value() &&
                                framework::updater::is_loopback_host(release.download_url);
  const std::string label = version_label(release.version);
  // Runs on the task's thread whenever the whole percent changes, which limits the traffic to
  // menu, tray and windows. The lock covers just the write to the offer, because the calls after
  // it may read the state again.
  DownloadProgress progress([&](std::uint64_t percent) {
    {
      std::lock_guard lock(state->offer_mu);
      if (state->offer && state->offer->release.version == release.version) {
        state->offer->percent = percent;
      }
    }
    set_updater_menu_text(*state, fmt::format("Downloading Update {}\u2026 {}%", label, percent),
                          false);
    set_tray_status(*state, fmt::format("\u2193{}%", percent),
                    fmt::format("Downloading Corvane {}\u2026 {}%", label, percent));
    emit_main(app, *state, "corvane://update-progress",
              {{"version", release.version}, {"percent", percent}}, false);
    if (state->ui.emit_update_dialog) state->ui.emit_update_dialog(app);
  });

  // Plain http is refused for downloads as for feeds: only a loopback test host may use it.
  Result<DownloadOutcome> outcome = [&]() -> Result<DownloadOutcome> {
    // Checked ahead of the retry loop, so a refused address fails at once instead of using up
    // attempts and pauses.
    if (auto ok =
            framework::updater::admit_transport(release.download_url, plan.accept_any_certificate);
        !ok) {
      return fail(ok.error());
    }
    return download_with_retries(
        plan, progress, clock,
        [&](int attempt) {
          log_line(*state, fmt::format("downloading update {} (attempt {}) from {}",
                                       release.version, attempt, release.download_url));
        },
        [&](const std::string& line) { log_line(*state, line); });
  }();
  // The partial file is left in place here, so a later start can resume it. A stop request arrives
  // as an error too and takes this path.
  if (!outcome) {
    log_line(*state, fmt::format("update download failed: {}", outcome.error().message));
    mark_update_failed(app, *state, release.version, "could not be downloaded");
    return;
  }
  // Counts from the start of the task, so pauses between attempts are included. `bytes` is the
  // archive's full size, not what this run fetched: 100 bytes with 40 resumed means 60 came over
  // the network in the successful attempt.
  const double secs = std::chrono::duration<double>(clock.now() - started).count();
  log_line(*state, fmt::format("update downloaded: {} bytes ({} resumed) in {:.1f}s",
                               outcome->bytes, outcome->resumed, secs));

  // The check reads the ".download" file, before stage_download renames it, so an archive that
  // fails it does not get the staged name. The whole archive is held in memory for this.
  const fs::path partial = download_side_paths(*target).first;
  Result<void> checked = [&]() -> Result<void> {
    std::ifstream in(partial, std::ios::binary);
    if (!in) return fail(fmt::format("read {}: {}", partial.string(), std::strerror(errno)));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return verify_update_signature(state->deps.plugins, bytes, release.signature, release.version);
  }();
  if (!checked) {
    log_line(*state,
             fmt::format("update signature verification failed: {}", checked.error().message));
    // Both side files must go: a later try would otherwise resume from the rejected bytes and fail
    // again.
    remove_partial_download(*target);
    mark_update_failed(app, *state, release.version, "could not be verified");
    return;
  }
  log_line(*state, "update signature verified");
  auto staged = stage_download(release.signature, *target);
  if (!staged) {
    log_line(*state, fmt::format("update could not be saved: {}", staged.error().message));
    mark_update_failed(app, *state, release.version, "could not be saved");
    return;
  }
  log_line(*state, fmt::format("update {} staged at {}", release.version, staged->string()));
  // The offer may have been dropped or replaced during the download. Phase and staged_path are set
  // under one lock because begin_install requires both, and a reader must not see Ready without a
  // path.
  bool still_offered = false;
  {
    std::lock_guard lock(state->offer_mu);
    if (state->offer && state->offer->release.version == release.version) {
      state->offer->phase = UpdatePhase::Ready;
      state->offer->percent = 100;
      state->offer->staged_path = *staged;
      still_offered = true;
    }
  }
  if (still_offered) {
    // Called after the lock is released, as mark_update_ready takes offer_mu itself.
    mark_update_ready(app, *state);
  } else {
    log_line(*state, fmt::format("update {} was skipped during its download; discarding it",
                                 release.version));
    remove_stale_staged_updates(state->deps.data_dir, std::nullopt, state->deps.log);
  }
}

// Claims the offer for installation. The test and the change to Installing happen under one lock,
// so if restart and quit both ask, the first gets the copy and the second finds Installing and
// gets nothing. The returned copy already carries the new phase.
std::optional<OfferedUpdate> begin_install(UpdaterState& state) {
  std::lock_guard lock(state.offer_mu);
  if (!state.offer || !state.offer->staged_path) return std::nullopt;
  const auto p = state.offer->phase;
  if (p != UpdatePhase::Ready && p != UpdatePhase::Waiting && p != UpdatePhase::Restarting) {
    return std::nullopt;
  }
  state.offer->phase = UpdatePhase::Installing;
  return state.offer;
}

// Expects a copy from begin_install and works from that, taking the lock just to record a failed
// check. It runs on the calling thread and leaves logging and relaunching to its callers.
Result<void> install_staged_update(const framework::App& app, UpdaterState& state,
                                   const OfferedUpdate& copy) {
  if (!copy.staged_path) return fail("nothing staged");
  const fs::path staged = *copy.staged_path;
  const fs::path sig(staged.string() + ".sig");
  std::string bytes;
  {
    std::ifstream in(staged, std::ios::binary);
    if (!in) return fail(fmt::format("read {}: {}", staged.string(), std::strerror(errno)));
    // The check and the installation below both use this buffer, so the bytes installed are
    // exactly the bytes verified, even if the file changes in between.
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  if (auto ok = verify_update_signature(state.deps.plugins, bytes, copy.release.signature,
                                        copy.release.version);
      !ok) {
    // A staged archive that no longer passes would be found ready again after the relaunch
    // and tried again, for ever: it goes, and the update counts as failed.
    std::error_code ec;
    fs::remove(staged, ec);
    fs::remove(sig, ec);
    {
      std::lock_guard lock(state.offer_mu);
      if (state.offer && state.offer->release.version == copy.release.version) {
        state.offer->phase = UpdatePhase::Failed;
        state.offer->failure = "could not be verified";
        // Without a staged path begin_install turns the offer down, so the deleted archive cannot
        // be claimed again.
        state.offer->staged_path.reset();
      }
    }
    (void)app;
    return ok;
  }
  // A failed installation returns with the archive and its signature still on disk; they are
  // removed only after success.
  if (auto ok = framework::updater::install_update(bytes, state.deps.install_layout); !ok) {
    return fail(ok.error());
  }
  std::error_code ec;
  fs::remove(staged, ec);
  fs::remove(sig, ec);
  return {};
}

void close_update_window(const framework::App& app) {
  if (auto window = get_webview_window(app, "update")) (void)window->close();
}

// Claims the offer first, so a second call returns before it touches a window. The status goes out
// and the dialog closes before the task starts; the slow work then runs in the task, not on the
// caller's thread.
void restart_to_install(const framework::App& app, std::shared_ptr<UpdaterState> state) {
  auto copy = begin_install(*state);
  if (!copy) return;
  emit_update_status(app, *state);
  close_update_window(app);
  spawn_app_task(
      app, "update install",
      [app, state, c = std::move(*copy)](std::stop_token) {
        set_updater_menu_text(*state, "Installing Update\u2026", false);
        // The order matters: the page hook runs while the backend is still up, and the backend is
        // stopped before the application's files are replaced.
        if (state->deps.updating_page_hook) state->deps.updating_page_hook();
        if (state->deps.stop_backend_hook) state->deps.stop_backend_hook();
        Clock& clock = state->deps.clock ? *state->deps.clock : system_clock();
        const auto t0 = clock.now();
        auto r = install_staged_update(app, *state, c);
        if (r) {
          log_line(*state,
                   fmt::format("update {} installed in {:.1f}s; relaunching", c.release.version,
                               std::chrono::duration<double>(clock.now() - t0).count()));
        } else {
          log_line(*state, fmt::format("update install failed: {}; relaunching current version",
                                       r.error().message));
        }
        // Runs after success and failure alike, because the backend has been stopped by now and
        // the application has to start again in either case.
        if (state->deps.relaunch) state->deps.relaunch();
      },
      [state](std::string_view line) { log_line(*state, std::string(line)); });
}

// Installs on the calling thread, so the caller continues only when the installation has ended.
// Unlike restart_to_install it calls no hooks and does not relaunch; a failure is only logged.
void install_update_at_quit_with(const framework::App& app, UpdaterState& state) {
  auto copy = begin_install(state);
  if (!copy) return;
  log_line(state,
           fmt::format("quitting with update {} staged; installing it", copy->release.version));
  auto r = install_staged_update(app, state, *copy);
  if (r) {
    log_line(state, fmt::format("update {} installed at quit", copy->release.version));
  } else {
    log_line(state, fmt::format("update install at quit failed: {}", r.error().message));
  }
}

void defer_install_to_quit(const framework::App& app, UpdaterState& state) {
  std::string version;
  {
    std::lock_guard lock(state.offer_mu);
    // Only a Ready offer can be deferred: before that nothing is staged, and from Installing on it
    // is already claimed.
    if (!state.offer || state.offer->phase != UpdatePhase::Ready) return;
    version = state.offer->release.version;
  }
  {
    std::lock_guard lock(state.deferred_mu);
    // Asking again for the same version ends here, so repeated requests do not push the
    // postponement further out.
    if (state.deferred_version == version) return;
    state.deferred_version = version;
  }
  log_line(state, fmt::format("update {} will install at quit", version));
  bool auto_update = false;
  {
    std::lock_guard lock(state.settings_mu);
    auto_update = state.settings.auto_update;
  }
  if (auto_update) {
    const auto now = (state.deps.clock ? *state.deps.clock : system_clock()).now();
    std::lock_guard lock(state.activity_mu);
    // 1800 seconds are 30 minutes, so a deferral at 12:00 sets 12:30. It is set only with
    // auto_update on.
    state.activity.postponed_until = now + std::chrono::seconds(1800);
  }
  // Comes last so that the payload, which reads deferred_version again, already reports the
  // version as deferred.
  emit_update_status(app, state);
}

}  // namespace corvane::desktop

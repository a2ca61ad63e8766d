/*
 * Asks a source for a newer release and turns the answer into remembered state for the dialog, the
 * menu and the tray to show. check_for_update drives it: ask_release_channel and the updater from
 * check_builtin_feed both yield the same kind of Result, where a failure means no answer and an
 * empty optional means no newer release. The offer, the outcome and the settings in UpdaterState
 * each have their own mutex, released before anything is emitted. Once a source has been asked,
 * each way out passes through finish.
 */
#include "corvane/shell/updater/update_check.h"

#include <fstream>

#include <fmt/format.h>

#include "corvane/common/url.h"
#include "corvane/framework/app.h"
#include "corvane/framework/webview_window.h"
#include "corvane/log_redaction/redact.h"
#include "corvane/shell/updater/update_files.h"

namespace corvane::desktop {
namespace fs = std::filesystem;
using framework::updater::Release;
using framework::updater::Updater;
using framework::updater::UpdaterBuilder;

namespace {

void log_line(const UpdaterState& state, const std::string& line) {
  if (state.deps.log) state.deps.log(line);
}

Result<UpdaterBuilder> builder_of(const UpdaterState& state) {
  return UpdaterBuilder::from_config(state.deps.plugins, state.deps.current_version);
}

// Each missing piece, be it port, secret or builder, comes back as a failure rather than as "no
// update", because check_for_update goes on to the built-in feed on a failure alone. A port of 0
// counts as not chosen.
Result<std::optional<Release>> ask_release_channel(const UpdaterState& state) {
  const std::uint16_t port = state.deps.backend_port ? state.deps.backend_port() : 0;
  if (port == 0) return fail("no backend port chosen");
  auto secret = state.deps.launch_secret ? state.deps.launch_secret() : std::nullopt;
  if (!secret) return fail("no launch secret");
  auto b = builder_of(state);
  if (!b) return fail(b.error());
  if (auto r = b->set_endpoints({release_channel_endpoint(port)}); !r) return fail(r.error());
  // The facility follows no redirect for a request with headers of its own, so the secret
  // never leaves the backend's origin.
  if (auto r = b->header("X-Corvane-Desktop-Key", *secret); !r) return fail(r.error());
  b->timeout(std::chrono::seconds(30));
  auto u = b->build();
  if (!u) return fail(u.error());
  return u->check();
}

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

void report_check_outcome(const framework::App& app, UpdaterState& state, const std::string& text) {
  // The exchange reads and clears the wish in one step, so one request for an immediate install
  // reports at most one error here, and a later background check is not taken for that request.
  if (!state.install_when_ready.exchange(false)) return;
  log_line(state, fmt::format("update now: {}", text));
  emit_update_error(app, state, "", text);
}

void finish(const framework::App& app, UpdaterState& state, bool user_requested,
            CheckOutcome outcome) {
  {
    std::lock_guard lock(state.outcome_mu);
    // A background check may settle a pending Checking but must not overwrite an outcome already
    // reached: if the user's check ended in UpToDate, a background failure leaves it so.
    if (user_requested || state.check_outcome == CheckOutcome::Checking) {
      state.check_outcome = outcome;
    }
  }
  emit_update_status(app, state);
}

}  // namespace

// fmt halves doubled braces, so four on each side leave a literal {{target}} in the address, to be
// filled in later; only the port is substituted here.
std::string release_channel_endpoint(std::uint16_t port) {
  return fmt::format(
      "http://127.0.0.1:{}/api/desktop/update/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
      port);
}

Result<Updater> check_builtin_feed(const UpdaterState& state) {
  auto b = builder_of(state);
  if (!b) return fail(b.error());
  if (auto test = test_update_endpoint(state.deps.env)) {
    auto parsed = url::parse_url(*test);
    if (!parsed) {
      return fail(fmt::format("CORVANE_DESKTOP_TEST_UPDATE_ENDPOINT: {}", parsed.error().message));
    }
    log_line(state, fmt::format("test launch: update feed {}", *test));
    if (auto r = b->set_endpoints({*test}); !r) return fail(r.error());
    b->skip_tls_verify(framework::updater::is_loopback_host(*test));
  }
  return b->build();
}

bool check_for_update(const framework::App& app, std::shared_ptr<UpdaterState> state,
                      bool user_requested) {
  // A running download or install works on the remembered offer, which a new check could replace,
  // so the function leaves before asking a source or changing any state.
  if (auto phase = offered_phase(*state);
      phase == UpdatePhase::Downloading || phase == UpdatePhase::Installing) {
    return true;
  }
  Result<std::optional<Release>> result = fail("no check ran");
  if (test_update_endpoint(state->deps.env)) {
    auto u = check_builtin_feed(*state);
    result = u ? u->check() : fail(u.error());
  } else {
    auto channel = ask_release_channel(*state);
    // An answer of "no update" is final too; the built-in feed is asked only when the channel
    // failed.
    if (channel) {
      result = std::move(channel);
    } else {
      auto u = check_builtin_feed(*state);
      result = u ? u->check() : fail(u.error());
      log_line(*state, fmt::format("release-channel check failed ({}); checked the built-in feed",
                                   channel.error().message));
    }
  }
  if (!result) {
    log_line(*state, fmt::format("update check failed: {}", result.error().message));
    report_check_outcome(app, *state, "Corvane could not reach the update server.");
    finish(app, *state, user_requested, CheckOutcome::CheckFailed);
    return false;
  }
  if (!*result) {
    log_line(*state, fmt::format("no update available (running {})", state->deps.current_version));
    remove_stale_staged_updates(state->deps.data_dir, std::nullopt, state->deps.log);
    report_check_outcome(app, *state, "No newer version of Corvane is available yet.");
    finish(app, *state, user_requested, CheckOutcome::UpToDate);
    return true;
  }
  Release r = std::move(**result);
  log_line(*state, fmt::format("update available: {} -> {}", r.current_version, r.version));

  std::optional<OfferedUpdate> same;
  {
    std::lock_guard lock(state->offer_mu);
    // The signature has to match as well: a rebuilt package under the same version number counts
    // as a new offer. Taking a copy lets the phase be read after the lock is gone.
    if (state->offer && state->offer->release.version == r.version &&
        state->offer->release.signature == r.signature) {
      same = state->offer;
    }
  }
  if (same) {
    const auto p = same->phase;
    if (p == UpdatePhase::Available) {
      finish(app, *state, user_requested, CheckOutcome::None);
      return true;
    }
    if (p == UpdatePhase::Ready || p == UpdatePhase::Waiting || p == UpdatePhase::Restarting) {
      emit_update_offer(app, *state, "corvane://update-ready", *same);
      finish(app, *state, user_requested, CheckOutcome::None);
      return true;
    }
  }

  // load leaves the wish set for the steps that follow, where report_check_outcome would clear it.
  // A pending wish also bypasses the skip setting, since skipped then stays 0.
  const bool now = state->install_when_ready.load();
  int skipped = 0;
  if (!now) {
    std::lock_guard lock(state->settings_mu);
    skipped = is_version_skipped(state->settings, r.version, user_requested);
  }
  // 2 suppresses the offer, 1 offers it but waits for the user to start the download, and 0
  // downloads at once.
  if (skipped == 2) {
    log_line(*state, fmt::format("update {} was skipped; not offering it", r.version));
    remove_stale_staged_updates(state->deps.data_dir, std::nullopt, state->deps.log);
    finish(app, *state, user_requested, CheckOutcome::None);
    return true;
  }

  remove_stale_staged_updates(state->deps.data_dir, r.version, state->deps.log);
  auto path = staged_update_path(state->deps.data_dir, r.version);
  if (path) {
    std::error_code ec;
    std::ifstream sig(path->string() + ".sig", std::ios::binary);
    if (fs::is_regular_file(*path, ec) && sig) {
      std::string text((std::istreambuf_iterator<char>(sig)), std::istreambuf_iterator<char>());
      // The stored signature ties the staged file to this very release; one left by another build
      // of the same version differs and falls through to a fresh offer. Trimming both sides
      // ignores a trailing newline.
      if (trim(text) == trim(r.signature)) {
        log_line(*state,
                 fmt::format("update {} already downloaded at {}", r.version, path->string()));
        remember_offered_update(*state,
                                OfferedUpdate{r, *path, std::nullopt, 100, UpdatePhase::Ready});
        mark_update_ready(app, *state);
        finish(app, *state, user_requested, CheckOutcome::None);
        return true;
      }
    }
  }
  OfferedUpdate offer{r, std::nullopt, std::nullopt, 0, UpdatePhase::Available};
  if (!now && skipped == 1) {
    remember_offered_update(*state, offer);
    show_install_item_once(app, *state);
    const std::string label = log_redaction::version_label(r.version);
    set_updater_menu_text(*state, fmt::format("Download Update {}\u2026", label), true);
    set_tray_status(*state, std::nullopt,
                    fmt::format("{} \u2014 {} is available", state->deps.product_name, label));
    emit_update_offer(app, *state, "corvane://update-available", offer);
    emit_update_status(app, *state);
    open_update_dialog_once(app, *state, r.version);
  } else {
    // The phase changes before the offer is stored and the download starts, so that a second check
    // meanwhile sees Downloading and returns at the top.
    offer.phase = UpdatePhase::Downloading;
    remember_offered_update(*state, offer);
    emit_update_offer(app, *state, "corvane://update-available", offer);
    start_update_download(app, *state);
  }
  finish(app, *state, user_requested, CheckOutcome::None);
  return true;
}

}  // namespace corvane::desktop

#pragma once
// The six Computer Use IPC commands. This shell runs no Computer Use helper and cannot look at
// apps: a start that passes the settings check fails with "Computer Use currently requires macOS
// 13 or later.", the installed-app lookup finds nothing, and the permission report says
// unsupported. Every command first passes the dashboard caller check with
// `computer_use_page_allowed`; refusals and failures are whole sentences for the page. Each
// command blocks (backend requests, a dialog, the tool); call it from a task, never from the
// main thread. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/clock.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/computer_use/app_picker.h"
#include "corvane/shell/computer_use/computer_use_backend.h"
#include "corvane/shell/computer_use/recent_app_choice.h"

namespace corvane::desktop {

// The calling window as the command sees it: its label and its current URL (nullopt when it
// could not be read).
struct ComputerUseCaller {
  std::string label;
  std::optional<std::string> url;
};

struct ComputerUseEnv {
  std::function<std::uint16_t()> port;  // the backend port, read once per command
  BackendLink backend;
  Clock* clock = nullptr;
  RecentAppChoice* choice = nullptr;
  AppPickerDeps picker;  // its clock and choice are the ones above
  // Hands a step to the event-loop thread; fails once the loop is gone.
  std::function<Result<void>(std::function<void()>)> post_main;
  Clock::Duration lookup_timeout = std::chrono::seconds(5);
  Clock::Duration other_copy_timeout = std::chrono::seconds(2);
  // The running executable's path, nullopt when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> executable_path;
  std::string app_identifier = "ai.tarnwell.desktop";
};

// The environment for `app`: its runtime's port, the real backend link with its launch secret,
// the system clock, the app's recent choice, the framework's dialog and the tool at its fixed
// path (a pinned test launch, CORVANE_DESKTOP_PORT present, may name another in
// CORVANE_DESKTOP_TEST_PLIST_TOOL).
ComputerUseEnv default_computer_use_env(const framework::App& app,
                                        const platform::EnvLookup& env = platform::process_env);

using JsonAnswer = Result<nlohmann::json>;

JsonAnswer computer_use_save(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                             bool enabled);
JsonAnswer computer_use_runtime(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                                const std::string& action);
JsonAnswer computer_use_permissions(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                                    const std::string& action);
JsonAnswer computer_use_approve_app(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                                    const std::string& bundle_id);
JsonAnswer computer_use_choose_apps(const ComputerUseEnv& env, const ComputerUseCaller& caller);
JsonAnswer computer_use_app_info(const ComputerUseEnv& env, const ComputerUseCaller& caller,
                                 const std::string& bundle_id);

// The installed-app lookup: asks the event loop, which finds no app on this system; nullopt is
// "no app", a failure one of the lookup's sentences.
Result<std::optional<ApprovedApp>> find_installed_app(const ComputerUseEnv& env,
                                                      const std::string& bundle_id);

// The permission record of this system, as the page receives it.
nlohmann::json computer_use_permissions_record(const std::string& app_identifier,
                                               const std::optional<std::filesystem::path>& bundle);

}  // namespace corvane::desktop

#pragma once
// The self-test harness of test launches (CORVANE_DESKTOP_PORT present): scripted steps against
// the main window (CORVANE_DESKTOP_TEST_STEPS), one script (CORVANE_DESKTOP_TEST_SCRIPT) with an
// optional return-to-dashboard check, and pages' own log lines (the laptop-mode override is
// backend_env.h's `test_laptop_mode`). The harness's own lines begin "test: ". Off in an
// ordinary launch. Runners are one-shot threads that wait through the shell's clock.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/core/shell_context.h"

namespace corvane::desktop {

struct KeySpec {
  std::string key;  // one character; "\t" for tab
  bool cmd = false, shift = false, ctrl = false, alt = false;
  bool operator==(const KeySpec&) const = default;
};
struct JsStep {
  std::string script;
  bool operator==(const JsStep&) const = default;
};
struct WaitStep {
  double seconds = 0;
  bool operator==(const WaitStep&) const = default;
};
// A click of the tray's server-use item ("tray:rerudad-pause"), as the owner would make it.
struct PauseStep {
  std::string id;
  bool operator==(const PauseStep&) const = default;
};
// Answers the open file dialog with these paths ("pick:" alone cancels it).
struct PickStep {
  std::vector<std::string> paths;
  bool operator==(const PickStep&) const = default;
};
// Logs the tray menu and the size of its icon picture.
struct TrayStep {
  bool operator==(const TrayStep&) const = default;
};
// Chooses the tray menu's item with this id ("tray-click:voice-mute").
struct ClickStep {
  std::string id;
  bool operator==(const ClickStep&) const = default;
};
using TestStep = std::variant<KeySpec, JsStep, WaitStep, PauseStep, PickStep, TrayStep, ClickStep>;

// One trimmed line: "key:mods+k", "js:script", "wait:seconds", "tray:rerudad-pause",
// "pick:path|path...", "tray", "tray-click:id"; nullopt for anything else.
std::optional<TestStep> parse_test_step(std::string_view line);
// Every line that parses, in order ("\r\n" and "\n" alike).
std::vector<TestStep> parse_test_steps(std::string_view text);

// KeySpec { key: "t", cmd: true, shift: false, ctrl: false, alt: false }
std::string key_spec_debug(const KeySpec& key);
// A text in double quotes with escapes (\t, \n, \r, \", \\, \u{..} for other controls).
std::string debug_quoted(std::string_view text);

// The probe script: JSON text of {url, active, tabs, labels}, or "probe failed: ...".
extern const std::string_view kTestProbeScript;

// "test: state {label} visible={} {value}" (evaluated later), or "test: state {}: no main window".
void log_test_state(const ShellContext& shell, std::string_view label);
// "test: window {label} {url} title={quoted}" for every window.
void log_test_windows(const ShellContext& shell);

// Starts the steps runner when CORVANE_DESKTOP_TEST_STEPS is set in a test launch.
void start_test_steps(const ShellContext& shell);
// Both runners end early once `stop` is requested.
void test_steps_thread(const ShellContext& shell, const std::vector<TestStep>& steps,
                       std::stop_token stop = {});

// The script runner; `return_to_dashboard` is the main window's return step.
void test_script_thread(const ShellContext& shell, const std::string& script,
                        std::stop_token stop = {});
// Starts the script runner when CORVANE_DESKTOP_TEST_SCRIPT holds valid UTF-8 in a test launch.
void start_test_script(const ShellContext& shell);

// A page's own line for the desktop log, in a test launch only. CR and LF are written as the
// two characters \r and \n so a page can add at most one line.
void test_log(const platform::EnvLookup& env, std::string_view line, const LogFn& log);

}  // namespace corvane::desktop

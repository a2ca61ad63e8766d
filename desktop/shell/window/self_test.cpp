/*
 * Drives the running program through scripted steps or a single script and writes what it sees to
 * the log. The two start functions read the environment, do nothing outside a test launch, and
 * spawn a task that owns copies of the shell and the parsed input. Those tasks sleep between
 * actions, because page scripts and posted main-thread work finish later and report through
 * callbacks. Each sleep also watches the stop token, and a false result ends the runner. The
 * parsing and quoting functions keep no state.
 */
#include "corvane/shell/window/self_test.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>

#include "corvane/common/png_image.h"
#include "corvane/common/utf8.h"
#include "corvane/framework/dialog.h"
#include "corvane/framework/menu.h"
#include "corvane/framework/tray.h"
#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/server_link/rerudad_supervision.h"
#include "corvane/shell/window/main_window.h"
#include "corvane/shell/window/server_use_tray.h"
#include "corvane/shell/window/window_setup.h"

namespace corvane::desktop {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::seconds;

// The result is a view into `s`, so it must not outlive that text. Blank input gives an empty
// view; without the npos check, substr would throw for it.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Changes ASCII letters only, so the bytes of longer UTF-8 sequences pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Exactly one character (one UTF-8 sequence).
bool single_character(std::string_view s) {
  if (s.empty()) return false;
  const auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte gives the sequence's length, which must equal the whole size. "é" starts with
  // 0xC3, so 2 bytes are expected and 2 are there; "ab" expects 1 but has 2 and is refused.
  const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return s.size() == len;
}

// The variable's presence is what counts, not its value. An empty `env` function is tested first,
// since calling it would throw.
bool test_launch(const platform::EnvLookup& env) {
  return env && env("CORVANE_DESKTOP_PORT").has_value();
}

// A clock set in the shell takes precedence, so the waits of both runners can be controlled from
// outside.
Clock& clock_of(const ShellContext& shell) { return shell.clock ? *shell.clock : system_clock(); }

// False when the program is stopping: the runner then ends at once.
bool sleep_seconds(const ShellContext& shell, double s, std::stop_token stop) {
  return clock_of(shell).wait_for(duration_cast<Clock::Duration>(duration<double>(s)), stop);
}

// A failed evaluation shows its error message in place of the JSON, so the log line is written
// either way.
std::string reported(const Result<nlohmann::json>& value) {
  return value ? value->dump() : value.error().message;
}

}  // namespace

// Runs inside the page and returns a string in both outcomes, as the catch turns an exception into
// text. Without saved tabs `active` is null and `tabs` is empty; an active id that matches no
// saved tab gives -1.
const std::string_view kTestProbeScript = R"JS((function () {
  try {
    var raw = window.localStorage.getItem("corvane_desktop_tabs_v1");
    var saved = raw === null ? null : JSON.parse(raw);
    var tabs = saved && Array.isArray(saved.tabs) ? saved.tabs : [];
    var labels = Array.prototype.map.call(document.querySelectorAll('[role="tab"]'),
      function (el) { return el.textContent; });
    return JSON.stringify({
      url: location.pathname + location.search,
      active: saved === null ? null : tabs.findIndex(function (t) { return t.id === saved.activeId; }),
      tabs: tabs.map(function (t) { return t.path; }),
      labels: labels
    });
  } catch (e) {
    return "probe failed: " + (e && e.message ? e.message : String(e));
  }
})())JS";

std::optional<TestStep> parse_test_step(std::string_view raw) {
  const std::string_view line = trim(raw);
  if (line.starts_with("key:")) {
    const std::string_view rest = trim(line.substr(4));
    KeySpec key;
    std::size_t start = 0;
    // Splits at each "+": all parts but the last must be modifiers, and the last one is the key.
    // "cmd+shift+t" sets cmd, then shift, then stores "t". "cmd+" leaves an empty last part and is
    // refused, and "+" itself cannot be the key, because the part before it is empty.
    while (true) {
      const std::size_t plus = rest.find('+', start);
      const std::string part =
          lower(rest.substr(start, plus == std::string_view::npos ? plus : plus - start));
      if (plus == std::string_view::npos) {
        if (part == "tab") {
          key.key = "\t";
        } else if (single_character(part)) {
          key.key = part;
        } else {
          return std::nullopt;
        }
        return key;
      }
      if (part == "shift") {
        key.shift = true;
      } else if (part == "ctrl") {
        key.ctrl = true;
      } else if (part == "cmd") {
        key.cmd = true;
      } else if (part == "alt") {
        key.alt = true;
      } else {
        return std::nullopt;
      }
      start = plus + 1;
    }
  }
  // The script is taken as it stands after the colon. Only the line's outer blanks were trimmed,
  // and a script cannot span lines, since steps are split at line ends first.
  if (line.starts_with("js:")) return JsStep{std::string(line.substr(3))};
  // Compared whole, so "tray:" followed by another name matches no branch and gives nullopt.
  if (line == "tray:rerudad-pause") return PauseStep{"rerudad-pause"};
  if (line == "tray") return TrayStep{};
  if (line.starts_with("tray-click:")) return ClickStep{std::string(line.substr(11))};
  if (line.starts_with("pick:")) {
    PickStep pick;
    std::string_view rest = line.substr(5);
    // "a|b" gives two paths and "a||b" three, the middle one empty. After "a|" nothing is left, so
    // the loop ends with one path, and "pick:" alone gives an empty list.
    while (!rest.empty()) {
      const std::size_t bar = rest.find('|');
      pick.paths.emplace_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    return pick;
  }
  if (line.starts_with("wait:")) {
    std::string_view rest = trim(line.substr(5));
    // from_chars does not accept a leading plus sign, so one is removed here.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The number must use up the whole text, so "3s" is refused. Negative and infinite values do
    // parse; the runner checks the range before it waits.
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return WaitStep{value};
  }
  return std::nullopt;
}

std::vector<TestStep> parse_test_steps(std::string_view text) {
  std::vector<TestStep> steps;
  std::size_t start = 0;
  // `start` may equal the size after a final line break. That last round reads an empty line,
  // which parses to nothing.
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A line that does not parse is dropped without a log entry, and the steps around it still run
    // in order.
    if (auto step = parse_test_step(line)) steps.push_back(*step);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return steps;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string key_spec_debug(const KeySpec& key) {
  // Doubled braces are how fmt writes a literal brace; single ones would be read as placeholders.
  return fmt::format("KeySpec {{ key: {}, cmd: {}, shift: {}, ctrl: {}, alt: {} }}",
                     debug_quoted(key.key), key.cmd, key.shift, key.ctrl, key.alt);
}

// Visibility is read at once, while the page's answer arrives later in a callback. The callback
// therefore owns copies of the log function and the label, whose view may be gone by then. A
// failed visibility query is logged as false.
void log_test_state(const ShellContext& shell, std::string_view label) {
  const LogFn log = shell.log();
  auto window = get_webview_window(shell.app, kMainWindowLabel);
  if (!window) {
    log(fmt::format("test: state {}: no main window", label));
    return;
  }
  auto visible = window->is_visible();
  const bool shown = visible && *visible;
  (void)window->eval_with_result(
      std::string(kTestProbeScript),
      [log, label = std::string(label), shown](Result<nlohmann::json> value) {
        log(fmt::format("test: state {} visible={} {}", label, shown, reported(value)));
      });
}

void log_test_windows(const ShellContext& shell) {
  const LogFn log = shell.log();
  for (const auto& window : webview_windows(shell.app)) {
    auto url = window.url();
    auto title = window.title();
    // A URL or title that cannot be read is logged as empty, so the window still gets its line.
    log(fmt::format("test: window {} {} title={}", window.label(), url ? *url : "",
                    debug_quoted(title ? *title : "")));
  }
}

namespace {

// "test: file dialog {title} answered {n}" once a dialog opened within 10 s.
void answer_file_dialog(const ShellContext& shell, const PickStep& pick, std::stop_token stop) {
  const LogFn log = shell.log();
  auto dialogs = framework::dialogs(shell.app);
  if (!dialogs) {
    log(fmt::format("test: file dialog not answered: {}", dialogs.error().message));
    return;
  }
  std::optional<framework::FileDialog> open;
  // Polls up to 100 times with 0.1 s between tries, which makes the 10 s limit. The assignment
  // inside the condition keeps the dialog that was found, whose title is logged below.
  for (int i = 0; i < 100 && !(open = dialogs->open_file_dialog()); ++i) {
    if (!sleep_seconds(shell, 0.1, stop)) return;
  }
  if (!open) {
    log("test: no file dialog open");
    return;
  }
  // Stays nullopt for an empty pick, which is the cancel answer; an empty list would be a
  // different value.
  std::optional<std::vector<std::filesystem::path>> paths;
  if (!pick.paths.empty()) paths.emplace(pick.paths.begin(), pick.paths.end());
  auto answered = dialogs->answer_open_file_dialog(paths);
  log(fmt::format("test: file dialog {} answered {}", debug_quoted(open->title),
                  answered ? std::to_string(pick.paths.size()) : answered.error().message));
  (void)sleep_seconds(shell, 2, stop);
}

// "test: tray id:text,... icon=WxH" (entries of submenus after a ">").
void log_test_tray(const ShellContext& shell) {
  const LogFn log = shell.log();
  auto tray = tray_by_id(shell.app, "corvane");
  if (!tray) {
    log("test: tray none");
    return;
  }
  std::string entries;
  // A std::function, because the lambda has to call itself by name for submenus. The prefix is
  // passed down rather than accumulated, so entries at any depth below the top get a single ">". A
  // menu might read "open:Open,-,more:More,>a:A".
  std::function<void(const std::vector<framework::MenuEntry>&, std::string_view)> walk =
      [&](const std::vector<framework::MenuEntry>& list, std::string_view prefix) {
        for (const auto& e : list) {
          if (!entries.empty()) entries += ",";
          entries +=
              std::string(prefix) +
              (e.kind() == framework::MenuEntryKind::Separator ? "-" : e.id() + ":" + e.text());
          if (e.kind() == framework::MenuEntryKind::Submenu) {
            if (auto inner = e.items()) walk(*inner, ">");
          }
        }
      };
  if (auto menu = tray->menu()) walk(menu->items(), "");
  std::string icon = "none";
  if (auto file = tray->icon_file()) {
    std::ifstream in(*file, std::ios::binary);
    // Binary mode and the stream iterators take the file byte for byte, as the PNG decoder needs.
    // An unreadable or undecodable picture leaves "none".
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto image = decode_png(bytes)) icon = fmt::format("{}x{}", image->width, image->height);
  }
  log(fmt::format("test: tray {} icon={}", entries, icon));
}

}  // namespace

// Runs the steps one after another on its own thread. A step that fails is logged or skipped and
// the next one follows; a stop request seen by a wait here ends the run without the closing "steps
// done" line.
void test_steps_thread(const ShellContext& shell, const std::vector<TestStep>& steps,
                       std::stop_token stop) {
  const LogFn log = shell.log();
  if (!sleep_seconds(shell, 6, stop)) return;
  log_test_state(shell, "start");
  for (const TestStep& step : steps) {
    if (const auto* key = std::get_if<KeySpec>(&step)) {
      log(fmt::format("test: key {} not supported on this platform", key_spec_debug(*key)));
      if (!sleep_seconds(shell, 3, stop)) return;
      log_test_state(shell, fmt::format("after {}", key_spec_debug(*key)));
    } else if (const auto* js = std::get_if<JsStep>(&step)) {
      // Without a main window the script is skipped, but the wait and the state line still follow,
      // and that line reports the missing window.
      if (auto window = get_webview_window(shell.app, kMainWindowLabel)) {
        (void)window->eval_with_result(
            js->script, [log, script = js->script](Result<nlohmann::json> value) {
              log(fmt::format("test: js {} -> {}", script, reported(value)));
            });
      }
      if (!sleep_seconds(shell, 3, stop)) return;
      log_test_state(shell, "after js");
    } else if (const auto* tray = std::get_if<PauseStep>(&step)) {
      // The click's work is posted to the main thread, so the lambda holds its own copy of the
      // shell. The wait below gives it time to run before the next step.
      log(fmt::format("test: tray click {}", tray->id));
      (void)shell.app.post_main(
          [shell] { spawn_rerudad_pause(shell, rerudad_pause_request(shell)); });
      if (!sleep_seconds(shell, 3, stop)) return;
    } else if (const auto* pick = std::get_if<PickStep>(&step)) {
      answer_file_dialog(shell, *pick, stop);
    } else if (std::holds_alternative<TrayStep>(step)) {
      log_test_tray(shell);
    } else if (const auto* click = std::get_if<ClickStep>(&step)) {
      auto tray = tray_by_id(shell.app, "corvane");
      // A missing tray is turned into an error result, so both failures share the log line below.
      auto chosen = tray ? tray->activate_item(click->id) : Result<void>(fail("no tray"));
      log(fmt::format("test: tray click {} {}", click->id,
                      chosen ? "done" : chosen.error().message));
      if (!sleep_seconds(shell, 2, stop)) return;
    } else if (const auto* wait = std::get_if<WaitStep>(&step)) {
      // A negative, endless or absurd wait would hold the runner for ever: skip it.
      if (std::isfinite(wait->seconds) && wait->seconds >= 0 && wait->seconds <= 86400) {
        if (!sleep_seconds(shell, wait->seconds, stop)) return;
      }
    }
  }
  log("test: steps done");
}

void start_test_steps(const ShellContext& shell) {
  if (!shell.env) return;
  auto text = shell.env("CORVANE_DESKTOP_TEST_STEPS");
  // The text must be valid UTF-8 and the launch a test launch; otherwise no task is started. Steps
  // are parsed before the task starts, so it holds finished values.
  if (!text || !utf8::is_valid(*text) || !test_launch(shell.env)) return;
  spawn_app_task(
      shell.app, "test steps",
      [shell, steps = parse_test_steps(*text)](std::stop_token stop) {
        test_steps_thread(shell, steps, stop);
      },
      shell.log());
}

void test_script_thread(const ShellContext& shell, const std::string& script,
                        std::stop_token stop) {
  const LogFn log = shell.log();
  // Waits before the script so the page can load, and again after it so the script's effects show
  // in the window list.
  if (!sleep_seconds(shell, 5, stop)) return;
  log(fmt::format("test: script {}", script));
  if (auto window = get_webview_window(shell.app, kMainWindowLabel)) {
    (void)window->eval_with_result(script, [log](Result<nlohmann::json> value) {
      log(fmt::format("test: script returned {}", reported(value)));
    });
  }
  if (!sleep_seconds(shell, 5, stop)) return;
  log_test_windows(shell);
  // The presence of the variable is enough. The windows are listed a second time after the return,
  // so the two listings can be compared.
  if (shell.env && shell.env("CORVANE_DESKTOP_TEST_REOPEN")) {
    log("test: reopen");
    return_to_dashboard(shell);
    if (!sleep_seconds(shell, 3, stop)) return;
    log_test_windows(shell);
  }
}

void start_test_script(const ShellContext& shell) {
  if (!shell.env) return;
  auto script = shell.env("CORVANE_DESKTOP_TEST_SCRIPT");
  if (!script || !utf8::is_valid(*script) || !test_launch(shell.env)) return;
  spawn_app_task(
      shell.app, "test script",
      [shell, script = *script](std::stop_token stop) { test_script_thread(shell, script, stop); },
      shell.log());
}

void test_log(const platform::EnvLookup& env, std::string_view line, const LogFn& log) {
  if (!test_launch(env)) return;
  // Built as a new text because one character can become two: a line break inside the page's line
  // turns into a backslash and an "n".
  std::string safe;
  safe.reserve(line.size());
  for (char c : line) {
    if (c == '\r') {
      safe += "\\r";
    } else if (c == '\n') {
      safe += "\\n";
    } else {
      safe += c;
    }
  }
  log(safe);
}

}  // namespace corvane::desktop

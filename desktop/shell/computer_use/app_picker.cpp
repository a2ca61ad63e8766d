/*
 * Turns the answer of a file dialog into a list of apps and stores it as the recent choice.
 * run_app_picker calls the injected pick function, passes each file to read_picked_app, and writes
 * to the store once, after the last file has succeeded. dialog_picker builds such a pick function
 * from a dialog that answers through a callback.
 */
#include "corvane/shell/computer_use/app_picker.h"

#include <future>
#include <memory>

#include "corvane/common/utf8.h"

namespace corvane::desktop {

framework::FileDialog app_picker_dialog() {
  framework::FileDialog dialog;
  dialog.title = "Choose apps Corvane may control";
  dialog.start_folder = std::filesystem::path("/System/Applications");
  dialog.filters = {framework::FileFilter{"Applications", {"app"}}};
  dialog.multiple = true;
  dialog.without_parent = true;
  return dialog;
}

PickFilesFn dialog_picker(const framework::App& app) {
  // Holds its own copy of `app`, so the function does not depend on the caller's reference.
  return [app](const framework::FileDialog& dialog)
             -> Result<std::optional<std::vector<std::filesystem::path>>> {
    auto dialogs = framework::dialogs(app);
    if (!dialogs) return fail(dialogs.error());
    using Files = std::optional<std::vector<std::filesystem::path>>;
    // A callback dropped unanswered breaks the promise, so the wait below always ends.
    auto promise = std::make_shared<std::promise<Files>>();
    std::future<Files> answer = promise->get_future();
    auto shown = dialogs->pick_files(
        dialog, [promise](Files files) mutable { promise->set_value(std::move(files)); });
    // Gives up this function's share, so that the callback holds the remaining one. If the
    // callback is discarded, the promise is destroyed and get() throws; a share kept here would
    // leave get() waiting forever.
    promise.reset();
    if (!shown) return fail(shown.error());
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("the file dialog closed without an answer");
    }
  };
}

Result<ApprovedApp> read_picked_app(const std::filesystem::path& file,
                                    const std::filesystem::path& plist_tool,
                                    const platform::CollectLimits& limits) {
  const std::string name = file.filename().string();
  // The last dot decides: `My.Tool.app` has the stem `My.Tool`, while `Tool.app.zip` is refused.
  // Case matters, so `Tool.APP` is refused too.
  const std::size_t dot = name.rfind('.');
  // A name that begins with its only "." (".app") has no extension.
  const bool is_app = dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app";
  if (!is_app) return fail("Choose an application ending in .app.");

  auto run = platform::run_collecting_output(
      plist_tool, {"-c", "Print :CFBundleIdentifier", (file / "Contents/Info.plist").string()},
      limits);
  if (!run) return fail("Cannot read that application's identity.");
  // The tool may start and still find nothing: after a signal or a non-zero code its output is not
  // used.
  if (!run->status.exited() || run->status.code != 0) {
    return fail("That application has no readable bundle identity.");
  }
  if (!utf8::is_valid(run->output)) return fail("That application's identity is invalid.");
  const std::string stem = name.substr(0, dot);
  if (!utf8::is_valid(stem)) return fail("That application's name is invalid.");
  // The output was checked as UTF-8 before this trim, which removes white space such as the line
  // end after the printed value.
  return ApprovedApp{std::string(utf8::trim_white_space(run->output)), stem};
}

Result<std::vector<ApprovedApp>> run_app_picker(const AppPickerDeps& deps,
                                                const std::string& page) {
  auto files = deps.pick_files(app_picker_dialog());
  // A dialog that cannot be shown, or vanishes unanswered, is the picker ending without an answer.
  if (!files) return fail("The app picker closed unexpectedly.");
  std::vector<ApprovedApp> apps;
  // A cancelled dialog skips the loop and goes on as an empty pick, not as a failure.
  if (*files) {
    for (const std::filesystem::path& file : **files) {
      auto app = read_picked_app(file, deps.plist_tool, deps.tool_limits);
      if (!app) return fail(app.error());
      // Checked after reading, so a seventeenth file ends the pick here if it is readable and with
      // its own error if it is not.
      if (apps.size() == kMaxPickedApps) return fail("Choose at most sixteen apps.");
      apps.push_back(std::move(*app));
    }
  }
  std::optional<AppChoice> record;
  if (!apps.empty()) record = AppChoice{apps, page, deps.clock->now()};
  // An empty record replaces the old one as well, so an earlier choice does not outlast a
  // cancelled dialog.
  if (auto stored = deps.choice->replace(std::move(record)); !stored) return fail(stored.error());
  return apps;
}

}  // namespace corvane::desktop

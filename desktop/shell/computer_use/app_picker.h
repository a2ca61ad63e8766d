#pragma once
// The app picker behind `computer_use_choose_apps`: a native dialog for up to sixteen *.app
// files, each one's bundle identifier read with the property-list tool, the pick stored as the
// recent app choice. Blocks on the dialog and on each tool run; run it on a blocking worker.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/clock.h"
#include "corvane/framework/app.h"
#include "corvane/framework/dialog.h"
#include "corvane/platform/run_collect.h"
#include "corvane/shell/computer_use/recent_app_choice.h"

namespace corvane::desktop {

inline constexpr std::string_view kPlistTool = "/usr/libexec/PlistBuddy";
inline constexpr std::size_t kMaxPickedApps = 16;

// Shows the dialog and blocks until it closes: the picked files, nullopt when cancelled, or a
// failure when it could not be shown or went away unanswered.
using PickFilesFn = std::function<Result<std::optional<std::vector<std::filesystem::path>>>(
    const framework::FileDialog& dialog)>;

// The dialog as the picker opens it: several files, "Choose apps Corvane may control", the
// folder /System/Applications and one filter "Applications" of "app"; no parent window.
framework::FileDialog app_picker_dialog();

// The framework's dialog service of `app`, blocking the calling (non-main) thread.
PickFilesFn dialog_picker(const framework::App& app);

struct AppPickerDeps {
  PickFilesFn pick_files;
  std::filesystem::path plist_tool{std::string(kPlistTool)};
  platform::CollectLimits tool_limits;
  Clock* clock = nullptr;
  RecentAppChoice* choice = nullptr;
};

// One picked file: its app record, or the text that ends the pick.
Result<ApprovedApp> read_picked_app(const std::filesystem::path& file,
                                    const std::filesystem::path& plist_tool,
                                    const platform::CollectLimits& limits);

// The whole pick from the page `page`: replaces the recent choice with the apps (or empties it
// when none were picked) and answers them; the first failing entry ends the pick, storing
// nothing.
Result<std::vector<ApprovedApp>> run_app_picker(const AppPickerDeps& deps, const std::string& page);

}  // namespace corvane::desktop

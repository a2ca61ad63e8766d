#pragma once
// `desktop-settings.json` in the data directory: the user's update choices (`autoUpdate`,
// `skippedVersion`) and the web view's `zoom`. Every save reads the whole object, changes only
// its own members, keeps every other member as it was, and replaces the file through
// `desktop-settings.json.part` (flushed to disk) and a rename.
//
// Loads never fail: a missing or unusable file gives the defaults. Saves return the error and
// leave the file untouched when it exists but cannot be read (no access, not UTF-8 text), or
// when the write or the rename fails. A file that is not a JSON object is replaced.
//
// Thread-safety: any thread may call these; saves are serialised by one process-wide lock so
// two saves at the same moment never lose each other's change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane::desktop {

struct UpdateSettings {
  bool auto_update = true;                     // `autoUpdate`
  std::optional<std::string> skipped_version;  // `skippedVersion`, null for none
  bool operator==(const UpdateSettings&) const = default;
};

std::filesystem::path desktop_settings_path(const std::filesystem::path& data_dir);

// The defaults when the file is missing or unusable for this record: not JSON, not an object,
// `autoUpdate` not a boolean, `skippedVersion` neither a string nor null, or either of them
// given twice.
UpdateSettings load_update_settings(const std::filesystem::path& data_dir);
Result<void> save_update_settings(const std::filesystem::path& data_dir,
                                  const UpdateSettings& settings);

inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 2.0;
// `zoom` when it is a JSON number, limited to 0.5-2.0; else 1.0.
double load_zoom_setting(const std::filesystem::path& data_dir);
// Stores `zoom` limited to 0.5-2.0, or 1.0 when it is not finite.
Result<void> save_zoom_setting(const std::filesystem::path& data_dir, double zoom);

// 0: not skipped, automatic updates on; 1: not skipped, automatic updates off; 2: skipped.
// A manual check never counts as skipped; versions compare after trimming white space and
// leading "v"/"V" characters.
int is_version_skipped(const UpdateSettings& settings, std::string_view offered, bool manual);

}  // namespace corvane::desktop

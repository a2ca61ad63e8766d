#pragma once
// The staging folder `updates` of the data directory: the staged archive's name for a version,
// the removal of stale staged files, staging a finished download, and the test launch's feed
// address. Versions reach file names only when they are bounded semvers (the feed's texts are
// not trusted further).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/error.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::desktop {

std::filesystem::path updates_dir(const std::filesystem::path& data_dir);

// "Corvane-{}.app.tar.gz" with every "/" and "\" of the version replaced by "_".
std::string staged_archive_name(std::string_view version);

// The archive's path for `version`; fails when the version is no bounded semver.
Result<std::filesystem::path> staged_update_path(const std::filesystem::path& data_dir,
                                                 std::string_view version);

// Removes every file of the folder except those whose names begin with the archive name of
// `keep`; logs "removed old staged update file {}" for each. Failures are ignored.
void remove_stale_staged_updates(const std::filesystem::path& data_dir,
                                 const std::optional<std::string>& keep, const LogFn& log);

// Moves target + ".download" to the target, drops the side record and writes the signature text
// to target + ".sig". Returns the target, or the file-system error's text.
Result<std::filesystem::path> stage_download(std::string_view signature_text,
                                             const std::filesystem::path& target);

// CORVANE_DESKTOP_TEST_UPDATE_ENDPOINT, trimmed, when CORVANE_DESKTOP_PORT is also set and the
// value is not empty.
std::optional<std::string> test_update_endpoint(const platform::EnvLookup& env);

}  // namespace corvane::desktop

/*
 * Maps a version to its archive path in the staging folder and turns a finished download into a
 * staged archive with its signature. The download's side files sit next to the target, so staging
 * is a rename within one folder. Cleanup compares name prefixes, so keeping one version also keeps
 * the files that belong to it.
 */
#include "corvane/shell/updater/update_files.h"

#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/atomic_file.h"
#include "corvane/common/utf8.h"
#include "corvane/framework/updater.h"
#include "corvane/shell/updater/update_download.h"

namespace corvane::desktop {
namespace fs = std::filesystem;

fs::path updates_dir(const fs::path& data_dir) { return data_dir / "updates"; }

std::string staged_archive_name(std::string_view version) {
  std::string flat(version);
  for (auto& c : flat) {
    if (c == '/' || c == '\\') c = '_';
  }
  return fmt::format("Corvane-{}.app.tar.gz", flat);
}

Result<fs::path> staged_update_path(const fs::path& data_dir, std::string_view version) {
  // staged_archive_name accepts any text, so the version is parsed first and a bad one never
  // becomes a path.
  if (auto v = framework::updater::parse_feed_version(version); !v) {
    return fail(v.error().with_context("no file name for the update"));
  }
  return updates_dir(data_dir) / staged_archive_name(version);
}

void remove_stale_staged_updates(const fs::path& data_dir, const std::optional<std::string>& keep,
                                 const LogFn& log) {
  std::optional<std::string> prefix;
  // Keeping "1.2.0" gives the prefix "Corvane-1.2.0.app.tar.gz", which also covers ".sig",
  // ".download" and ".download-source" after it. Without `keep` no file is spared.
  if (keep) prefix = staged_archive_name(*keep);
  std::error_code ec;
  fs::directory_iterator it(updates_dir(data_dir), ec);
  // A folder that does not exist yet ends here, with nothing to clean.
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (prefix && name.starts_with(*prefix)) continue;
    std::error_code rm;
    if (entry.is_directory(rm)) continue;
    if (fs::remove(entry.path(), rm) && !rm && log) {
      log(fmt::format("removed old staged update file {}", name));
    }
  }
}

Result<fs::path> stage_download(std::string_view signature_text, const fs::path& target) {
  auto [partial, record] = download_side_paths(target);
  std::error_code ec;
  // The rename comes first: if it fails, the side record is still there and the partial file can
  // be resumed.
  fs::rename(partial, target, ec);
  if (ec) return fail(ec.message());
  fs::remove(record, ec);
  if (auto w = files::write_file_atomically(fs::path(target.string() + ".sig"), signature_text);
      !w) {
    return fail(w.error().message);
  }
  return target;
}

std::optional<std::string> test_update_endpoint(const platform::EnvLookup& env) {
  if (!env("CORVANE_DESKTOP_PORT")) return std::nullopt;
  auto value = env("CORVANE_DESKTOP_TEST_UPDATE_ENDPOINT");
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  std::string_view v(*value);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

}  // namespace corvane::desktop

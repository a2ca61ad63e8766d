/*
 * Keeps the desktop settings in one JSON object that several features share. Loads and saves use
 * the same text reader and parser, but treat trouble differently: a load falls back to defaults,
 * while a save stops if an existing file cannot be read. Saves go through update_file, which holds
 * one lock from the read to the write. Loads take no lock and rely on the file being replaced in
 * one step.
 */
#include "corvane/shell/core/desktop_settings.h"

#include <cmath>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/atomic_file.h"
#include "corvane/common/utf8.h"

namespace corvane::desktop {
namespace {

using nlohmann::json;

std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

// The file's text; nullopt when missing; an error for any other read failure or for bytes that
// are not UTF-8 text.
Result<std::optional<std::string>> read_settings_text(const std::filesystem::path& data_dir) {
  const auto path = desktop_settings_path(data_dir);
  auto text = files::read_file(path);
  if (!text) {
    // Missing must stay apart from unreadable: a save may start a new object for the first, but
    // must not overwrite a file it could not read.
    if (text.error().missing) return std::optional<std::string>();
    return fail(text.error().message);
  }
  if (!utf8::is_valid(*text)) return fail(path.string() + " is not valid UTF-8 text");
  return std::optional<std::string>(std::move(*text));
}

// Parses an object and notes the top-level members that appear more than once (the JSON
// reader itself keeps only the last of them).
struct ParsedObject {
  json value;
  std::set<std::string> duplicates;
};
std::optional<ParsedObject> parse_object(const std::string& text) {
  ParsedObject out;
  std::vector<std::set<std::string>> seen;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        // Depth 1 is a key of the outermost object. In {"x":{"zoom":1},"zoom":2} the inner "zoom"
        // has depth 2 and is ignored, so nothing counts as a duplicate; {"zoom":1,"zoom":2}
        // records "zoom".
        if (depth == 1 && !seen.empty()) {
          const auto key = parsed.get<std::string>();
          if (!seen.back().insert(key).second) out.duplicates.insert(key);
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value; the callback only watches.
    return true;
  };
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // ends in nullopt as well.
  out.value = json::parse(text, callback, /*allow_exceptions=*/false);
  if (!out.value.is_object()) return std::nullopt;
  return out;
}

std::optional<ParsedObject> load_object(const std::filesystem::path& data_dir) {
  auto text = read_settings_text(data_dir);
  if (!text || !*text) return std::nullopt;
  return parse_object(**text);
}

double clamp_zoom(double zoom) {
  // Clamping alone would turn NaN into 0.5 and infinity into 2.0, because comparisons with NaN are
  // false.
  if (!std::isfinite(zoom)) return 1.0;
  return std::min(kMaxZoom, std::max(kMinZoom, zoom));
}

// Read, change, write back: the caller's members replace earlier values, all others stay.
template <typename Change>
Result<void> update_file(const std::filesystem::path& data_dir, Change change) {
  // The lock must cover the read too. Two saves that both started from the old text would each
  // write it back with one change, and the later rename would undo the earlier save.
  std::lock_guard lock(save_mutex());
  auto text = read_settings_text(data_dir);
  if (!text) return fail(text.error().with_context("desktop settings not saved"));
  json object = json::object();
  if (*text) {
    if (auto parsed = parse_object(**text)) object = std::move(parsed->value);
  }
  change(object);
  return files::write_file_atomically(desktop_settings_path(data_dir), object.dump(2), 0600,
                                      ".part");
}

// " v1.4.0\n" becomes "1.4.0". Blanks go first so that a leading "v" is at the front when it is
// looked for. The result is a view into the argument and must not outlive it.
std::string_view normalise_version(std::string_view v) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  return v;
}

}  // namespace

std::filesystem::path desktop_settings_path(const std::filesystem::path& data_dir) {
  return data_dir / "desktop-settings.json";
}

UpdateSettings load_update_settings(const std::filesystem::path& data_dir) {
  const auto parsed = load_object(data_dir);
  if (!parsed) return {};
  // A repeated member of another name, such as "zoom", does not matter to this record;
  // load_zoom_setting simply gets the last value.
  if (parsed->duplicates.contains("autoUpdate") || parsed->duplicates.contains("skippedVersion"))
    return {};
  UpdateSettings settings;
  const json& obj = parsed->value;
  if (auto it = obj.find("autoUpdate"); it != obj.end()) {
    if (!it->is_boolean()) return {};
    settings.auto_update = it->get<bool>();
  }
  if (auto it = obj.find("skippedVersion"); it != obj.end()) {
    if (it->is_string()) {
      settings.skipped_version = it->get<std::string>();
    } else if (!it->is_null()) {
      // Returns fresh defaults, not the half-filled record:
      // {"autoUpdate":false,"skippedVersion":7} loads with automatic updates on.
      return {};
    }
  }
  return settings;
}

Result<void> save_update_settings(const std::filesystem::path& data_dir,
                                  const UpdateSettings& settings) {
  return update_file(data_dir, [&](json& object) {
    object["autoUpdate"] = settings.auto_update;
    // The null has to be written out, since update_file keeps members it is not told to change and
    // an old skipped version would survive.
    object["skippedVersion"] =
        settings.skipped_version ? json(*settings.skipped_version) : json(nullptr);
  });
}

double load_zoom_setting(const std::filesystem::path& data_dir) {
  const auto parsed = load_object(data_dir);
  if (!parsed) return 1.0;
  const auto it = parsed->value.find("zoom");
  if (it == parsed->value.end() || !it->is_number()) return 1.0;
  return clamp_zoom(it->get<double>());
}

Result<void> save_zoom_setting(const std::filesystem::path& data_dir, double zoom) {
  const double value = clamp_zoom(zoom);
  return update_file(data_dir, [&](json& object) { object["zoom"] = value; });
}

int is_version_skipped(const UpdateSettings& settings, std::string_view offered, bool manual) {
  // With automatic updates off, a skipped "v1.2.0" and an offered "1.2.0" give 2; the same offer
  // in a manual check gives 1.
  const int not_skipped = settings.auto_update ? 0 : 1;
  if (manual || !settings.skipped_version) return not_skipped;
  return normalise_version(*settings.skipped_version) == normalise_version(offered) ? 2
                                                                                    : not_skipped;
}

}  // namespace corvane::desktop

/*
 * Decides how much of a path may show by finding its first data root and cutting after it. The
 * exemptions run first, and relative file names are withheld whole. The remaining paths are
 * searched in a copy with forward slashes while the result is cut from the original, so both must
 * share the same byte positions. Below a root the kept layouts are tried first, then templates
 * with placeholders, then the home rule, and last the plain cut right after the root. An empty
 * optional means that the path stays.
 */
#include "path_rules.h"

#include <algorithm>
#include <array>
#include <vector>

#include "path_words.h"
#include "patterns.h"
#include "secrets.h"
#include "unicode.h"

namespace corvane::log_redaction::reference {
namespace {

struct DataRoot {
  std::string_view name;
  bool home;
  bool stops_library;
  bool stops_state;
};

constexpr std::array<DataRoot, 14> kDataRoots = {{
    {"mnt", false, true, true},
    {"dbfs", false, true, true},
    {"home", true, false, false},
    {"repos", false, true, true},
    {"Repos", false, true, true},
    {"Users", true, false, false},
    {"Shared", false, true, true},
    {"bot_git", false, true, true},
    {"runtime", false, true, false},
    {"uploads", false, true, true},
    {"Volumes", false, true, true},
    {"Workspace", false, true, true},
    {"bot_storage", false, true, false},
    {"downloaded_files", false, true, true},
}};

// Only the first count entries of kept are compared; otherwise the empty filler would match an
// empty path piece.
struct Layout {
  std::string_view root;
  std::array<std::string_view, 2> kept;
  size_t count;
};
constexpr std::array<Layout, 7> kKeptLayouts = {{
    {"bot_storage", {"storage", "thread_search"}, 2},
    {"bot_storage", {"custom_venvs", "local_executor"}, 2},
    {"bot_storage", {"documents", ""}, 1},
    {"bot_storage", {"thread_service", ""}, 1},
    {"bot_storage", {"agent_skills", "skill_sources.yaml"}, 2},
    {"bot_git", {".corvane_runtime", "python_envs"}, 2},
    {"repos", {"blueprints", ""}, 1},
}};

constexpr std::array<std::string_view, 4> kLibraryNames = {"corvane_bots", "corvane_sample",
                                                           "site-packages", "dist-packages"};
constexpr std::array<std::string_view, 9> kStateEndings = {
    ".db", ".sqlite", ".sqlite3", ".log", ".pid", ".lock", ".db-wal", ".db-shm", ".db-journal"};
constexpr std::array<std::string_view, 9> kProjectFiles = {
    "SKILL.md",           "conftest.py",        "app_config.yaml",
    ".venv/bin/python",   "tests/conftest.py",  ".venv/bin/python3",
    "config/schema.yaml", "skill_sources.yaml", "config/app_config.yaml"};
constexpr std::array<std::string_view, 9> kMediaPrefixes = {"application/", "text/",  "image/",
                                                            "audio/",       "video/", "multipart/",
                                                            "font/",        "model/", "message/"};
constexpr std::string_view kAppSupport = "Library/Application Support/Corvane/";
constexpr std::string_view kWithheld = "[path withheld]";

const DataRoot* find_root(std::string_view c) {
  // The bounds are the shortest and longest names in kDataRoots (mnt and downloaded_files); a root
  // added outside them is not found unless they are widened. Case matters, so repos and Repos need
  // an entry each.
  if (c.size() < 3 || c.size() > 16) return nullptr;
  for (const auto& r : kDataRoots) {
    if (r.name == c) return &r;
  }
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_trailing_punctuation(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

// Swaps byte for byte and keeps the length, so an index into the result also fits the original
// path.
std::string normalize(std::string_view p) {
  std::string n(p);
  std::replace(n.begin(), n.end(), '\\', '/');
  return n;
}

struct Component {
  std::string_view text;
  size_t start;
};

// Empty pieces are kept: /mnt/a gives an empty one at 0, mnt at 1 and a at 5. The views point into
// norm, which must outlive them.
std::vector<Component> components(std::string_view norm) {
  std::vector<Component> out;
  size_t start = 0;
  for (size_t i = 0; i <= norm.size(); ++i) {
    if (i == norm.size() || norm[i] == '/') {
      out.push_back({norm.substr(start, i - start), start});
      start = i + 1;
    }
  }
  return out;
}

// Byte position of the installed-code marker, or npos.
size_t library_marker(std::string_view path, std::string_view norm) {
  // Marker 0 lies before the end of every non-empty component, so no data root can cancel the
  // exemption for these paths.
  if (path.substr(0, 5) == "/usr/" || path.substr(0, 6) == "/proc/") return 0;
  for (auto name : kLibraryNames) {
    if (norm.size() > name.size() && norm.substr(0, name.size()) == name &&
        norm[name.size()] == '/') {
      return 0;
    }
  }
  for (size_t i = 0; i < norm.size(); ++i) {
    if (norm[i] != '/') continue;
    std::string_view rest = norm.substr(i + 1);
    for (auto name : kLibraryNames) {
      if (rest.size() > name.size() && rest.substr(0, name.size()) == name &&
          rest[name.size()] == '/') {
        return i;
      }
    }
    // The result is the slash before the name, which is 4 in /opt/lib/python3.11/x.
    if (rest.size() >= 11 && rest.substr(0, 10) == "lib/python" && is_ascii_digit(rest[10])) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool is_slug(std::string_view s) {
  if (s.empty() || !(is_ascii_lower(s[0]) || is_ascii_digit(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_ascii_lower(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

std::optional<std::string> rewrite_from(std::string_view path, std::string_view norm,
                                        size_t search_from);

// Here k is the separator after the root. A bare home directory stays, and so does a single name
// below it without a file extension. Anything deeper is cut after the user's component:
// /home/u1/docs/x becomes /home/u1/[path withheld].
std::optional<std::string> home_rule(std::string_view path, std::string_view norm, size_t k) {
  size_t u = k;
  while (u < norm.size() && norm[u] == '/') ++u;
  size_t p = norm.find('/', u);
  if (p == std::string_view::npos) return std::nullopt;
  // Application data is judged by the roots inside it, not by the home directory around it. The
  // search restarts past this prefix, so each call begins further right and the recursion ends.
  if (norm.substr(p + 1, kAppSupport.size()) == kAppSupport) {
    return rewrite_from(path, norm, p + 1 + kAppSupport.size());
  }
  std::string_view rest = norm.substr(p + 1);
  std::string_view inner = rest;
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  if (inner.find('/') != std::string_view::npos || has_file_extension(rest).yes) {
    size_t q = p;
    while (q < norm.size() && norm[q] == '/') ++q;
    return std::string(path.substr(0, q)) + std::string(kWithheld);
  }
  return std::nullopt;
}

// Steps 3 to 7 of the rewrite, looking for the first data root at or after `search_from`.
std::optional<std::string> rewrite_from(std::string_view path, std::string_view norm,
                                        size_t search_from) {
  const DataRoot* root = nullptr;
  size_t k = std::string_view::npos;
  for (const auto& c : components(norm)) {
    // The first root at or after the start wins, so /mnt/repos/a/b is cut after mnt and not after
    // repos.
    if (c.start < search_from) continue;
    if ((root = find_root(c.text)) != nullptr) {
      k = c.start + c.text.size();
      break;
    }
  }
  if (root == nullptr || k >= norm.size()) return std::nullopt;
  std::vector<std::string_view> pieces;
  {
    size_t start = k + 1;
    for (size_t i = start; i <= norm.size(); ++i) {
      if (i == norm.size() || norm[i] == '/') {
        pieces.push_back(norm.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  size_t m = 0;
  if (root->name == "bot_storage" || root->name == "bot_git" || root->name == "repos") {
    for (const auto& layout : kKeptLayouts) {
      if (layout.root != root->name) continue;
      size_t count = 0;
      // A partial match counts too: below bot_storage, storage/x matches one component of a
      // two-part layout and keeps storage. The longest run over all layouts wins.
      while (count < layout.count && count < pieces.size() &&
             trim(pieces[count]) == layout.kept[count]) {
        ++count;
      }
      m = std::max(m, count);
    }
    // One more component may show if it is a collection name. Since storage begins a kept layout,
    // m is at least 1 here and pieces[m] is the piece after the matched run.
    if (root->name == "bot_storage" && !pieces.empty() && trim(pieces[0]) == "storage" &&
        m < pieces.size() && is_collection_name(trim(pieces[m]))) {
      ++m;
    }
  }
  if (m > 0) {
    // The kept run reaches the end of the path, so nothing is left to withhold.
    if (m >= pieces.size()) return std::nullopt;
    return keep_through_components(path, k, static_cast<int>(m));
  }
  if (std::all_of(pieces.begin(), pieces.end(), is_data_root_or_placeholder)) return std::nullopt;
  // One brace placeholder makes lower-case words beside it count as parts of a template, and the
  // path stays. Without one the same words are taken for real names, so /mnt/data/files is cut
  // after mnt.
  bool has_brace_placeholder = std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) {
    std::string_view t = trim(p);
    return !t.empty() && t[0] == '{' && placeholder_pattern().search(t);
  });
  if (has_brace_placeholder && std::all_of(pieces.begin(), pieces.end(), [](std::string_view p) {
        return is_data_root_or_placeholder(p) || is_slug(trim(p));
      })) {
    return std::nullopt;
  }
  if (root->home) return home_rule(path, norm, k);
  return std::string(path.substr(0, k + 1)) + std::string(kWithheld);
}

}  // namespace

bool is_data_root(std::string_view component) { return find_root(component) != nullptr; }

bool is_data_root_or_placeholder(std::string_view component) {
  // Trailing punctuation is ignored here, whereas is_data_root needs the exact name.
  std::string_view t = trim(component);
  return find_root(t) != nullptr || placeholder_pattern().search(t);
}

// Expects sep to be the index of the separator after the root. Each round skips a run of
// separators and one component, and the closing run is kept as well: with n = 1,
// /repos/blueprints/x gives /repos/blueprints/[path withheld].
std::string keep_through_components(std::string_view path, size_t sep, int n) {
  size_t i = sep + 1;
  auto is_sep = [&](size_t at) { return path[at] == '/' || path[at] == '\\'; };
  for (int r = 0; r < n; ++r) {
    while (i < path.size() && is_sep(i)) ++i;
    while (i < path.size() && !is_sep(i)) ++i;
  }
  while (i < path.size() && is_sep(i)) ++i;
  return std::string(path.substr(0, i)) + std::string(kWithheld);
}

bool keep_path_as_is(std::string_view path) {
  std::string norm = normalize(path);
  auto comps = components(norm);
  size_t marker = library_marker(path, norm);
  if (marker != std::string_view::npos) {
    bool stopped = false;
    for (const auto& c : comps) {
      // Only roots that end at or before the marker count: mnt cancels the exemption in
      // /mnt/site-packages/a.py, but home does not in /home/u1/site-packages/a.py.
      if (c.start + c.text.size() > marker) break;
      const DataRoot* r = find_root(c.text);
      if (r != nullptr && r->stops_library) stopped = true;
    }
    if (!stopped) return true;
  }
  std::string lower = ascii_lower(path);
  for (auto ending : kStateEndings) {
    if (lower.size() < ending.size() || lower.substr(lower.size() - ending.size()) != ending) {
      continue;
    }
    // Here a root anywhere in the path counts, but a .git component outweighs it, so
    // /mnt/x/.git/index.lock stays. No listed ending is the tail of another, so the first match
    // settles the loop.
    bool git = false, stopped = false;
    for (const auto& c : comps) {
      git = git || c.text == ".git";
      const DataRoot* r = find_root(c.text);
      if (r != nullptr && r->stops_state) stopped = true;
    }
    if (git || !stopped) return true;
    break;
  }
  std::string_view trimmed = trim(norm);
  // The whole path must equal an entry: conftest.py matches, src/conftest.py does not.
  if (std::find(kProjectFiles.begin(), kProjectFiles.end(), trimmed) != kProjectFiles.end()) {
    return true;
  }
  for (auto prefix : kMediaPrefixes) {
    if (path.substr(0, prefix.size()) == prefix) return true;
  }
  if (!path.empty() && path[0] == '~') return true;
  size_t last = norm.rfind('/');
  std::string_view last_piece =
      last == std::string::npos ? std::string_view(norm) : std::string_view(norm).substr(last + 1);
  if (last_piece.substr(0, 4) == "ext=") return true;
  // Text that already holds the placeholder stays, so a second pass over a rewritten path changes
  // nothing.
  return path.find(kWithheld) != std::string_view::npos;
}

std::optional<std::string> rewrite_withheld_path(std::string_view path) {
  if (keep_path_as_is(path)) return std::nullopt;
  // A relative file name goes whole even if a data root is in it; a relative path without an
  // extension still goes through the root search.
  if (!is_absolute_path(path) && has_file_extension(path).yes) return std::string(kWithheld);
  std::string norm = normalize(path);
  return rewrite_from(path, norm, 0);
}

}  // namespace corvane::log_redaction::reference

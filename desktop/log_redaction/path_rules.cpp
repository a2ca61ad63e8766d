/*
 * Decides which paths in a log line stay as they are and which have their tail replaced by a
 * placeholder. The first half works on one path string: the keep rules run first, then the rewrite
 * cuts the path after its first data root, and a small memo remembers both answers. The second
 * half answers the same kind of question for many paths of one line from bit tables built once by
 * assign, without building strings. Both halves share the rule tables but spell out the rule order
 * separately, so a change to one must be made in the other too. The line half's const queries move
 * search hints, so one object must not be queried from several threads at once.
 */
#include "corvane/log_redaction/path_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <vector>

#include "corvane/log_redaction/path_words.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/secrets.h"
#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

// A directory name below which the path is private. `home` sends the path to home_rule, which also
// shows the user's directory. `stops_library` cancels the installed-code exemption when the root
// stands before the marker, and `stops_state` cancels the exemption for state-file endings
// wherever the root stands in the path.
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

// Pieces directly after `root` that may stay visible. Only the first `count` entries of `kept` are
// compared, and a partial match counts: `storage` without `thread_search` still keeps one piece.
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
  // The bounds are the shortest and longest names in kDataRoots, `mnt` with 3 bytes and
  // `downloaded_files` with 16. A new name outside them is not found until they are widened.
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

// Swaps byte for byte, so an offset found in the result is valid in the path as well. The rewrites
// rely on this: they search the normalized text but cut the path itself, which keeps its
// backslashes.
std::string normalize(std::string_view p) {
  std::string n(p);
  std::replace(n.begin(), n.end(), '\\', '/');
  return n;
}

struct Component {
  std::string_view text;
  size_t start;
};

// Empty components are kept, so n separators give n + 1 entries: `/a/` gives an empty one at 0,
// `a` at 1 and an empty one at 3.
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
  // Position 0 means that no named component lies before the marker, so no data root can cancel
  // the exemption for these paths.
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
    // Eleven bytes are the ten of `lib/python` and one digit: `/opt/lib/python3/x` has its marker
    // at 4, the separator before `lib`.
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

// `k` is the separator after the root. In `/home/u/a/b` it is 5, the user name ends at p = 7 and
// the rest is `a/b`, so the result is `/home/u/[path withheld]`. A single name below the user's
// directory is hidden only when it has a file extension; otherwise nothing is returned and the
// path stays.
std::optional<std::string> home_rule(std::string_view path, std::string_view norm, size_t k) {
  size_t u = k;
  while (u < norm.size() && norm[u] == '/') ++u;
  size_t p = norm.find('/', u);
  if (p == std::string_view::npos) return std::nullopt;
  // The application's own directory is passed over and the search for a data root starts again
  // behind it. Each such restart begins further right, so the mutual recursion ends.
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
    if (c.start < search_from) continue;
    if ((root = find_root(c.text)) != nullptr) {
      k = c.start + c.text.size();
      break;
    }
  }
  // Without a root, or with nothing after it, there is nothing to hide.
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
  // `m` counts the pieces that may stay visible, as the longest match over the root's layouts. For
  // `/bot_storage/documents/a/b` it is 1, and the result is `/bot_storage/documents/[path
  // withheld]`.
  size_t m = 0;
  if (root->name == "bot_storage" || root->name == "bot_git" || root->name == "repos") {
    for (const auto& layout : kKeptLayouts) {
      if (layout.root != root->name) continue;
      size_t count = 0;
      while (count < layout.count && count < pieces.size() &&
             trim(pieces[count]) == layout.kept[count]) {
        ++count;
      }
      m = std::max(m, count);
    }
    // Below `storage` a known collection name may stay too. It is looked for right after the
    // pieces kept so far, hence the index `m`.
    if (root->name == "bot_storage" && !pieces.empty() && trim(pieces[0]) == "storage" &&
        m < pieces.size() && is_collection_name(trim(pieces[m]))) {
      ++m;
    }
  }
  if (m > 0) {
    // The whole path is visible layout, so it is left alone.
    if (m >= pieces.size()) return std::nullopt;
    return keep_through_components(path, k, static_cast<int>(m));
  }
  if (std::all_of(pieces.begin(), pieces.end(), is_data_root_or_placeholder)) return std::nullopt;
  // One brace placeholder marks the path as a template. If its other pieces are placeholders, root
  // names or plain lower-case slugs, it names nothing real and stays; a piece with an upper-case
  // letter that is neither root nor placeholder breaks this.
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
  // The cut falls just after the separator at `k`, so `/mnt/data/x` becomes `/mnt/[path
  // withheld]`.
  return std::string(path.substr(0, k + 1)) + std::string(kWithheld);
}

}  // namespace

bool is_data_root(std::string_view component) { return find_root(component) != nullptr; }

bool is_data_root_or_placeholder(std::string_view component) {
  std::string_view t = trim(component);
  // A placeholder opens with '<' or '{'; the regex runs only then.
  return find_root(t) != nullptr ||
         (!t.empty() && (t[0] == '<' || t[0] == '{') && placeholder_pattern().search(t));
}

// Keeps `n` components after the separator at `sep`. A run of separators counts as one, and the
// run after the last kept component is kept as well, so the placeholder follows a separator unless
// the path ends first.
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
  // A root that ends right at the marker still counts: `/mnt/lib/python3/x` is stopped by `mnt`,
  // while `/home/u/lib/python3/x` is kept. A stopped marker does not settle the answer; the later
  // rules still get their turn.
  if (marker != std::string_view::npos) {
    bool stopped = false;
    for (const auto& c : comps) {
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
    bool git = false, stopped = false;
    for (const auto& c : comps) {
      git = git || c.text == ".git";
      const DataRoot* r = find_root(c.text);
      if (r != nullptr && r->stops_state) stopped = true;
    }
    // A `.git` component outweighs the stopping roots. Otherwise `/home/u/app.log` is kept because
    // `home` does not stop state files, while `/mnt/app.log` is not. The stop does not depend on
    // which ending matched, so the other endings need no look.
    if (git || !stopped) return true;
    break;
  }
  std::string_view trimmed = trim(norm);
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
  // A path that already holds the placeholder is left alone, so a second pass does not cut it
  // again.
  return path.find(kWithheld) != std::string_view::npos;
}

// An empty result means that the path stays as it is. The keep rules must come first, or a project
// file such as `conftest.py` would be hidden by the next test, which replaces a relative path with
// a file extension as a whole.
std::optional<std::string> rewrite_withheld_path(std::string_view path) {
  if (keep_path_as_is(path)) return std::nullopt;
  if (!is_absolute_path(path) && has_file_extension(path).yes) return std::string(kWithheld);
  std::string norm = normalize(path);
  return rewrite_from(path, norm, 0);
}

namespace {
// Longer paths are computed afresh on each call, which limits the path text held by the slots to
// 1024 times 256 bytes. The slot count must stay a power of two, because the index is made by
// masking the hash.
constexpr size_t kMemoPathLimit = 256;
constexpr size_t kMemoSlots = 1024;
}  // namespace

PathRuleMemo::Slot& PathRuleMemo::slot(std::string_view path) {
  if (slots_.empty()) slots_.resize(kMemoSlots);
  Slot& s = slots_[std::hash<std::string_view>()(path) & (kMemoSlots - 1)];
  // Each hash has one slot, so a different path takes it over. Both flags fall together, since
  // either answer would belong to the former path.
  if (s.path != path) {
    s.path.assign(path);
    s.has_rewrite = s.has_keeps = false;
  }
  return s;
}

std::optional<std::string> PathRuleMemo::rewrite(std::string_view path) {
  if (path.size() > kMemoPathLimit) return rewrite_withheld_path(path);
  Slot& s = slot(path);
  if (!s.has_rewrite) {
    s.rewrite = rewrite_withheld_path(path);
    s.has_rewrite = true;
  }
  return s.rewrite;
}

// The flags must fall with the path: a cleared slot compares equal to an empty path and would
// otherwise hand out its old answer. The slots themselves stay allocated.
void PathRuleMemo::forget() {
  for (Slot& s : slots_) {
    s.path.clear();
    s.has_rewrite = s.has_keeps = false;
    s.rewrite.reset();
  }
}

bool PathRuleMemo::keeps(std::string_view path) {
  if (path.size() > kMemoPathLimit) return keep_path_as_is(path);
  Slot& s = slot(path);
  if (!s.has_keeps) {
    s.keeps = keep_path_as_is(path);
    s.has_keeps = true;
  }
  return s.keeps;
}

}  // namespace corvane::log_redaction

namespace corvane::log_redaction {
namespace {

bool is_sep_byte(char c) { return c == '/' || c == '\\'; }

bool is_library_name(std::string_view c) {
  return std::find(kLibraryNames.begin(), kLibraryNames.end(), c) != kLibraryNames.end();
}

bool is_brace_placeholder(std::string_view p) {
  std::string_view t = trim(p);
  return !t.empty() && t[0] == '{' && placeholder_pattern().search(t);
}

bool equals_normalized(std::string_view text, std::string_view expected) {
  if (text.size() != expected.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i] == '\\' ? '/' : text[i];
    if (c != expected[i]) return false;
  }
  return true;
}

}  // namespace

// A path as a range of the line and of its separator table. With two separators m() is 2 and the
// components are 0, 1 and 2; the outer two are bounded by the path's own ends and not by
// separators.
template <typename Offset>
struct BasicLinePathRules<Offset>::Span {
  size_t start, end;
  size_t first, last;  // indexes into seps_ of the path's first and last separator
  size_t m() const { return last - first + 1; }  // components are 0..m
};

template <typename Offset>
BasicLinePathRules<Offset>::BasicLinePathRules(std::string_view line) {
  assign(line);
}

template <typename Offset>
void BasicLinePathRules<Offset>::assign(std::string_view line) {
  line_ = line;
  start_hint_ = end_hint_ = 0;
  withheld_.clear();
  // Counted first so that the table is allocated once, at its size.
  size_t n = 0;
  for (char c : line) n += is_sep_byte(c);
  seps_.resize(n);
  n = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (is_sep_byte(line[i])) seps_[n++] = static_cast<Offset>(i);
  }
  // Piece j is the text between separators j and j + 1. One block more than pieces / 64 is
  // allotted so that rank may be asked at j == pieces: with 64 pieces, rank at 64 reads the
  // running count of the second block.
  const size_t pieces = seps_.empty() ? 0 : seps_.size() - 1;
  // Zeroed: the bits are or-ed in.
  blocks_.assign(pieces / 64 + 1, Block{});
  for (size_t j = 0; j < pieces; ++j) {
    // Both ends of a piece are separators, so its flags hold for every path that contains them
    // both. A path's first and last component may be cut elsewhere, which is why the queries test
    // those two directly.
    std::string_view p = line.substr(sep(j) + 1, sep(j + 1) - sep(j) - 1);
    const DataRoot* r = find_root(p);
    size_t after = sep(j + 1) + 1;
    bool python = p == "lib" && line.substr(after, 6) == "python" && after + 6 < line.size() &&
                  is_ascii_digit(line[after + 6]);
    bool marker = is_library_name(p) || python;
    if (is_library_name(p)) python = false;
    bool rp = is_data_root_or_placeholder(p);
    // The order here must be that of the Flag values, because flags[k] is stored in bits[k] and
    // read back by flag.
    const bool flags[kFlags] = {r != nullptr && r->stops_library,
                                r != nullptr && r->stops_state,
                                p == ".git",
                                rp,
                                rp || is_slug(trim(p)),
                                is_brace_placeholder(p),
                                !p.empty(),
                                r != nullptr,
                                marker,
                                python};
    Block& b = blocks_[j >> 6];
    for (int k = 0; k < kFlags; ++k) b.bits[k] |= static_cast<uint64_t>(flags[k]) << (j & 63);
  }
  // `before` holds the number of set bits in the preceding blocks. It is built for the flags below
  // kSums, so only those can be counted.
  for (size_t b = 1; b < blocks_.size(); ++b) {
    for (int k = 0; k < kSums; ++k) {
      blocks_[b].before[k] =
          static_cast<Offset>(blocks_[b - 1].before[k] + std::popcount(blocks_[b - 1].bits[k]));
    }
  }
  const Flag searched_flags[] = {kNonempty, kRoot, kMarker};
  // Runs from the back so that each block can take over its successor's answer. The result is the
  // nearest later block with a bit of that flag, or kNone; next_with may be asked only for the
  // flags listed above.
  for (size_t b = blocks_.size(); b-- > 0;) {
    for (Flag k : searched_flags) {
      const bool last = b + 1 == blocks_.size();
      blocks_[b].next_block[searched(k)] = last ? kNone
                                           : blocks_[b + 1].bits[k] != 0
                                               ? static_cast<Offset>(b + 1)
                                               : blocks_[b + 1].next_block[searched(k)];
    }
  }
  for (size_t at = line.find(kWithheld); at != std::string_view::npos;
       at = line.find(kWithheld, at + 1)) {
    withheld_.push_back(at);
  }
}

// The number of pieces before j that carry the flag. For j = 70 it is the running count of block 1
// plus the bits of that block under bit 6.
template <typename Offset>
size_t BasicLinePathRules<Offset>::rank(Flag k, size_t j) const {
  const Block& b = blocks_[j >> 6];
  const uint64_t below = (uint64_t{1} << (j & 63)) - 1;
  return b.before[k] + static_cast<size_t>(std::popcount(b.bits[k] & below));
}

// The first piece at or after j that carries the flag, over the whole line. The callers compare
// the result with their path's last separator, since it may belong to a later path; npos fails
// that test too.
template <typename Offset>
size_t BasicLinePathRules<Offset>::next_with(Flag k, size_t j) const {
  size_t b = j >> 6;
  if (b >= blocks_.size()) return std::string_view::npos;
  uint64_t w = blocks_[b].bits[k] & (~uint64_t{0} << (j & 63));
  if (w == 0) {
    Offset nb = blocks_[b].next_block[searched(k)];
    if (nb == kNone) return std::string_view::npos;
    b = nb;
    w = blocks_[b].bits[k];
  }
  return b * 64 + static_cast<size_t>(std::countr_zero(w));
}

// The path walk asks about paths in line order, and the paths of a line often end together, so
// the searches for a path's start and for its end each begin at their last answer and gallop
// from there: a line of many paths costs a few steps per path, and the steps touch nearby
// separators, not a binary search's spread over a list that outgrows the caches.
template <typename Offset>
size_t BasicLinePathRules<Offset>::separator_at_or_after(size_t offset, size_t& hint) const {
  size_t n = seps_.size();
  size_t lo = 0, hi = n;  // the answer lies in [lo, hi]
  size_t h = std::min(hint, n);
  if (h < n && sep(h) < offset) {
    // Forward gallop with doubling steps. With 20 separators at 0, 10, 20 and so on, hint 0 and
    // offset 75, the probes at 1, 3 and 7 lie below 75 and move `lo` to 2, 4 and 8. The probe at
    // 15 does not, so the binary search covers 8 to 15 and finds 8.
    size_t step = 1;
    lo = h + 1;
    while (lo + step - 1 < n && sep(lo + step - 1) < offset) {
      lo += step;
      step *= 2;
    }
    hi = std::min(n, lo + step - 1);
  } else {
    // Backward gallop: `hi` is always a possible answer. The probe that stops the loop lies below
    // the offset, so the answer comes after it; when fewer than `step` entries are left, the
    // search goes down to 0.
    size_t step = 1;
    hi = h;
    while (hi >= step && sep(hi - step) >= offset) {
      hi -= step;
      step *= 2;
    }
    lo = hi >= step ? hi - step + 1 : 0;
  }
  size_t at = static_cast<size_t>(std::lower_bound(seps_.begin() + static_cast<std::ptrdiff_t>(lo),
                                                   seps_.begin() + static_cast<std::ptrdiff_t>(hi),
                                                   offset) -
                                  seps_.begin());
  hint = at;
  return at;
}

// The range must hold at least one separator, because `last` is the one before the first separator
// at or after `end`. The two hints are kept apart so that starts and ends do not pull each other's
// search away.
template <typename Offset>
typename BasicLinePathRules<Offset>::Span BasicLinePathRules<Offset>::span(size_t start,
                                                                           size_t end) const {
  size_t first = separator_at_or_after(start, start_hint_);
  size_t stop = separator_at_or_after(end, end_hint_);
  return {start, end, first, stop - 1};
}

template <typename Offset>
std::string_view BasicLinePathRules<Offset>::component(const Span& s, size_t i) const {
  size_t from = i == 0 ? s.start : sep(s.first + i - 1) + 1;
  size_t to = i == s.m() ? s.end : sep(s.first + i);
  return line_.substr(from, to - from);
}

template <typename Offset>
bool BasicLinePathRules<Offset>::keeps(size_t start, size_t end) const {
  std::string_view path = line_.substr(start, end - start);
  Span s = span(start, end);
  std::string_view first = component(s, 0), last = component(s, s.m());
  auto stops_library = [](std::string_view c) {
    const DataRoot* r = find_root(c);
    return r != nullptr && r->stops_library;
  };
  auto stops_state = [](std::string_view c) {
    const DataRoot* r = find_root(c);
    return r != nullptr && r->stops_state;
  };
  // Installed code: the marker is the first separator followed by a library name and another
  // separator, or by "lib/pythonN"; only the components before it can stop it.
  if (path.substr(0, 5) == "/usr/" || path.substr(0, 6) == "/proc/" || is_library_name(first)) {
    return true;
  }
  // The marker table covers the whole line, so hits from s.last on belong to text outside this
  // path. The bound also ensures that a library name is followed by a separator inside the path.
  // The stops counted are those of the pieces before j, with the first component tested apart.
  for (size_t j = next_with(kMarker, s.first); j < s.last; j = next_with(kMarker, j + 1)) {
    if (has(kPythonMarker, j) && sep(j + 1) + 7 >= end) continue;  // "pythonN" cut off by the end
    bool stopped = stops_library(first) || count(kLibraryStops, s.first, j) > 0;
    if (!stopped) return true;
    break;
  }
  for (auto ending : kStateEndings) {
    if (path.size() < ending.size() ||
        !iequals_ascii(path.substr(path.size() - ending.size()), ending)) {
      continue;
    }
    // The table counts only the pieces between two separators of the path, so the first and last
    // components are added by hand.
    bool git = first == ".git" || last == ".git" || count(kGit, s.first, s.last) > 0;
    bool stopped = stops_state(first) || stops_state(last) || count(kStateStops, s.first, s.last);
    if (git || !stopped) return true;
    break;
  }
  size_t trimmed = end;
  while (trimmed > start &&
         is_trailing_punctuation(static_cast<unsigned char>(line_[trimmed - 1]))) {
    --trimmed;
  }
  for (auto file : kProjectFiles) {
    if (equals_normalized(line_.substr(start, trimmed - start), file)) return true;
  }
  for (auto prefix : kMediaPrefixes) {
    if (path.substr(0, prefix.size()) == prefix) return true;
  }
  if (path[0] == '~' || last.substr(0, 4) == "ext=") return true;
  // The positions are in rising order, so the first placeholder at or after `start` is also the
  // first to end; if it does not fit before `end`, no later one does.
  auto w = std::lower_bound(withheld_.begin(), withheld_.end(), start);
  return w != withheld_.end() && *w + kWithheld.size() <= end;
}

// True when the path would be left as it is. A relative path with a file extension is replaced as
// a whole, so it gives something even without a data root.
template <typename Offset>
bool BasicLinePathRules<Offset>::gives_nothing(size_t start, size_t end) const {
  if (keeps(start, end)) return true;
  std::string_view path = line_.substr(start, end - start);
  if (!is_absolute_path(path) && has_file_extension(path).yes) return false;
  return after_root_gives_nothing(span(start, end), start);
}

// Whether the rewrite from the first data root at or after byte `search_from` gives nothing.
template <typename Offset>
bool BasicLinePathRules<Offset>::after_root_gives_nothing(const Span& s, size_t search_from) const {
  const size_t m = s.m();
  size_t r = 0;  // the root's component
  if (s.start >= search_from && find_root(component(s, 0)) != nullptr) {
    r = 0;
  } else {
    // The first piece that begins at or after `search_from`.
    size_t from = static_cast<size_t>(
        std::partition_point(seps_.begin() + static_cast<std::ptrdiff_t>(s.first),
                             seps_.begin() + static_cast<std::ptrdiff_t>(s.last),
                             [&](size_t sep) { return sep + 1 < search_from; }) -
        seps_.begin());
    // Piece j is component j - s.first + 1 of the path, because component 0 lies before the first
    // separator.
    size_t j = next_with(kRoot, from);
    if (j < s.last) {
      r = j - s.first + 1;
    } else {
      return true;  // no root, or the root is the last component: nothing after it
    }
  }
  const DataRoot* root = find_root(component(s, r));
  const size_t pieces = m - r;  // components r + 1 .. m
  auto piece = [&](size_t i) { return component(s, r + 1 + i); };
  size_t kept = 0;
  if (root->name == "bot_storage" || root->name == "bot_git" || root->name == "repos") {
    for (const auto& layout : kKeptLayouts) {
      if (layout.root != root->name) continue;
      size_t n = 0;
      while (n < layout.count && n < pieces && trim(piece(n)) == layout.kept[n]) ++n;
      kept = std::max(kept, n);
    }
    if (root->name == "bot_storage" && pieces > 0 && trim(piece(0)) == "storage" && kept < pieces &&
        is_collection_name(trim(piece(kept)))) {
      ++kept;
    }
  }
  // With kept layout pieces the path changes only if something follows them.
  if (kept > 0) return kept >= pieces;
  // The pieces after the root: line pieces first + r .. last - 1, then the last component.
  size_t a = s.first + r, b = s.last;
  std::string_view last = component(s, m);
  // There are b - a inner pieces, so an equal count means that all of them qualify. With none
  // between, 0 equals 0 and the last component alone decides.
  bool all_rp = count(kRootOrPlaceholder, a, b) == b - a && is_data_root_or_placeholder(last);
  if (all_rp) return true;
  bool brace = count(kBracePlaceholder, a, b) > 0 || is_brace_placeholder(last);
  if (brace && count(kRootPlaceholderOrSlug, a, b) == b - a &&
      (is_data_root_or_placeholder(last) || is_slug(trim(last)))) {
    return true;
  }
  if (!root->home) return false;
  // The home rule: the user name is the first non-empty component after the root.
  size_t user = next_with(kNonempty, a);
  if (user >= b) return true;  // the user is the last component, or there is none
  // Piece `user` ends at separator user + 1, so what follows `p` is the path below the user's
  // directory.
  size_t p = sep(user + 1);
  if (p + 1 + kAppSupport.size() <= s.end &&
      equals_normalized(line_.substr(p + 1, kAppSupport.size()), kAppSupport)) {
    return after_root_gives_nothing(s, p + 1 + kAppSupport.size());
  }
  // Two or more named components below the user's directory are always hidden. A single one is
  // hidden only for its file extension, and empty components from doubled separators do not count.
  size_t named = count(kNonempty, user + 1, b) + !last.empty();
  if (named >= 2) return false;
  return !has_file_extension(line_.substr(p + 1, s.end - p - 1)).yes;
}

// The member definitions live here, so an offset type must be instantiated here to be usable
// elsewhere. The narrower type halves the separator table, but its lines must have offsets that
// fit into 32 bits.
template class BasicLinePathRules<uint32_t>;
template class BasicLinePathRules<uint64_t>;

}  // namespace corvane::log_redaction

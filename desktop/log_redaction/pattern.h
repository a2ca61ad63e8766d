#pragma once
// A compiled redaction pattern. Pattern texts are written in the Unicode-aware syntax the redactor
// specifies (\d, \w, \s and \b over Unicode, (?-u:\b) for the ASCII boundary) and translated once
// into RE2 syntax: Unicode classes become explicit ranges computed with ICU, a trailing \b becomes
// a one-character look-ahead group, and a leading \b is checked in code on every match.
// Matching is leftmost-first and linear in the text. A Pattern is immutable after construction
// and may be shared by any number of threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace corvane::log_redaction {

/// One match: positions are byte offsets into the searched text.
struct Match {
  std::string_view text;
  size_t start = 0;
  size_t end = 0;
  std::vector<std::string_view> groups;  // index 0 is the whole match

  bool has(int i) const { return groups[i].data() != nullptr; }
  std::string_view group(int i) const { return has(i) ? groups[i] : std::string_view(); }
  size_t group_start(int i) const { return static_cast<size_t>(groups[i].data() - text.data()); }
  size_t group_end(int i) const { return group_start(i) + groups[i].size(); }
};

class Pattern {
 public:
  /// Compiles `text`; a text that does not compile stops the process with `name` as message.
  Pattern(std::string_view name, std::string_view text);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  /// Leftmost-first match starting at or after byte `pos` of `text` (the text before `pos` is
  /// context for ^, \b and \A). Returns false when there is none.
  bool find(std::string_view text, size_t pos, Match* m) const;
  /// As `find`, but fills only the whole match (m->groups holds index 0 alone); cheaper where
  /// the caller may reject the match before it needs its groups.
  bool find_bounds(std::string_view text, size_t pos, Match* m) const;
  /// As `find_bounds` (or, with `groups`, `find`), but only a match that starts at byte `pos`.
  bool match_at(std::string_view text, size_t pos, Match* m, bool groups = false) const;
  /// The engine's leftmost-first match at or after `pos` without groups: cheap, but a trailing
  /// boundary's look-ahead character, when that part took part, is inside the match. Only for
  /// patterns without a leading Unicode boundary (others are searched as by `find_bounds`).
  bool find_extent(std::string_view text, size_t pos, Match* m) const;
  /// As `find_extent`, but only a match that starts at byte `pos`.
  bool extent_at(std::string_view text, size_t pos, Match* m) const;
  /// Whether the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;
  /// The RE2 text the pattern was translated to.
  const std::string& translated() const { return translated_; }
  int group_count() const { return groups_; }

 private:
  std::string translated_;
  std::unique_ptr<re2::RE2> re_;
  int groups_ = 0;            // groups of the original text
  int leading_boundary_ = 0;  // 0 none, -1 whole pattern, k: when group k took part
  std::vector<int> boundary_groups_;

  bool find_impl(std::string_view text, size_t pos, Match* m, bool groups, bool anchored) const;
  bool extent_impl(std::string_view text, size_t pos, Match* m, bool anchored) const;
};

/// Translates a pattern text to RE2 syntax (see the header comment). Exposed for tests.
struct Translation {
  std::string text;
  int groups = 0;
  int leading_boundary = 0;
  std::vector<int> boundary_groups;
  bool ok = true;
};
Translation translate_pattern(std::string_view text);

}  // namespace corvane::log_redaction

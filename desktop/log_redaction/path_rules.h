#pragma once
// What becomes of a file-system path found in a log line: `keep_path_as_is` names the paths shown
// unchanged (system and installed code, state files, project files, media types, home shorthand,
// already withheld text); `rewrite_withheld_path` gives the replacement (the path up to its first
// data root, and the kept components after it, then "[path withheld]"), or nothing when the path
// stays. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::log_redaction {

bool keep_path_as_is(std::string_view path);
std::optional<std::string> rewrite_withheld_path(std::string_view path);
bool is_data_root_or_placeholder(std::string_view component);
std::string keep_through_components(std::string_view path, size_t separator, int n);
bool is_data_root(std::string_view component);

/// The two questions the path step asks of a path, for many paths of one line at low cost: what
/// the rules need to know of the components between the line's separators is learned once, so
/// an answer costs about the length of the path's first and last components, however many lie
/// between. For a path line.substr(start, end - start) that holds a separator, `keeps` equals
/// `keep_path_as_is` and `gives_nothing` equals `!rewrite_withheld_path(...)`.
class LinePathRules {
 public:
  explicit LinePathRules(std::string_view line);
  bool keeps(size_t start, size_t end) const;
  bool gives_nothing(size_t start, size_t end) const;

 private:
  struct Span;
  Span span(size_t start, size_t end) const;
  size_t separator_at_or_after(size_t offset, size_t& hint) const;
  std::string_view component(const Span& s, size_t i) const;
  bool after_root_gives_nothing(const Span& s, size_t search_from) const;
  size_t count(const std::vector<uint32_t>& sums, size_t from, size_t to) const {
    return sums[to] - sums[from];
  }

  std::string_view line_;
  std::vector<size_t> seps_;     // byte offsets of '/' and '\'; piece j lies between j and j + 1
  std::vector<int8_t> root_;     // per piece: index of its data root, or -1
  std::vector<uint8_t> marker_;  // per piece: 1 installed-code name, 2 "lib" before "pythonN"
  std::vector<size_t> next_root_, next_marker_, next_nonempty_;  // first piece >= j, or npos
  std::vector<uint32_t> library_stops_, state_stops_, git_, root_or_placeholder_,
      root_placeholder_or_slug_, brace_placeholder_, nonempty_;  // prefix sums over pieces
  std::vector<size_t> withheld_;                                 // offsets of "[path withheld]"
  mutable size_t start_hint_ = 0, end_hint_ = 0;  // where the last searches for a path ended
};

}  // namespace corvane::log_redaction

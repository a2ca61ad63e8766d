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
/// `keep_path_as_is` and `gives_nothing` equals `!rewrite_withheld_path(...)`. `Offset` holds
/// byte offsets and counts: uint32_t for lines shorter than 4 GiB - 1, uint64_t beyond.
template <typename Offset>
class BasicLinePathRules {
 public:
  explicit BasicLinePathRules(std::string_view line);
  bool keeps(size_t start, size_t end) const;
  bool gives_nothing(size_t start, size_t end) const;

 private:
  struct Span;
  Span span(size_t start, size_t end) const;
  size_t separator_at_or_after(size_t offset, size_t& hint) const;
  std::string_view component(const Span& s, size_t i) const;
  bool after_root_gives_nothing(const Span& s, size_t search_from) const;
  size_t sep(size_t j) const { return seps_[j].at; }

  // Prefix sums over pieces: entry j counts pieces 0..j-1.
  enum Sum {
    kLibraryStops,
    kStateStops,
    kGit,
    kRootOrPlaceholder,
    kRootPlaceholderOrSlug,
    kBracePlaceholder,
    kNonempty,
    kSums
  };
  size_t count(Sum k, size_t from, size_t to) const {
    return seps_[to].sums[k] - seps_[from].sums[k];
  }

  // One entry per separator j, holding all a question reads there, so that a question touches a
  // few cache lines, not one per table. Piece j lies between separators j and j + 1.
  struct Entry {
    Offset at;                                     // byte offset of the '/' or '\'
    Offset next_root, next_marker, next_nonempty;  // first piece >= j with it, or npos
    Offset sums[kSums];
    int8_t root;     // piece j's data root, or -1
    uint8_t marker;  // piece j: 1 installed-code name, 2 "lib" before "pythonN"
  };
  static constexpr Offset kNone = static_cast<Offset>(-1);
  size_t next(Offset Entry::*field, size_t j) const {
    Offset v = seps_[j].*field;
    return v == kNone ? std::string_view::npos : v;
  }

  std::string_view line_;
  std::vector<Entry> seps_;
  std::vector<size_t> withheld_;                  // offsets of "[path withheld]"
  mutable size_t start_hint_ = 0, end_hint_ = 0;  // where the last searches for a path ended
};
using LinePathRules = BasicLinePathRules<uint32_t>;
using WideLinePathRules = BasicLinePathRules<uint64_t>;

}  // namespace corvane::log_redaction

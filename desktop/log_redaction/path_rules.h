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

/// `rewrite_withheld_path` and `keep_path_as_is` remembered by path text over the lines of one
/// text: a log names the same few paths again and again (a traceback's files, a build's include
/// directories), and each answer costs thousands of instructions. Answers are the functions'
/// own. A table of 1024 slots chosen by the path's hash, each holding the last path that fell
/// there, so that a path seen once costs little more than the rules; paths longer than 256 bytes
/// are not kept. One per text; not thread-safe.
class PathRuleMemo {
 public:
  std::optional<std::string> rewrite(std::string_view path);
  bool keeps(std::string_view path);
  /// Forgets every answer, keeping the table's storage (a memo kept from text to text).
  void forget();

 private:
  struct Slot {
    std::string path;
    bool has_rewrite = false, has_keeps = false;
    bool keeps = false;
    std::optional<std::string> rewrite;
  };
  Slot& slot(std::string_view path);
  std::vector<Slot> slots_;
};

/// The two questions the path step asks of a path, for many paths of one line at low cost: what
/// the rules need to know of the components between the line's separators is learned once, so
/// an answer costs about the length of the path's first and last components, however many lie
/// between. For a path line.substr(start, end - start) that holds a separator, `keeps` equals
/// `keep_path_as_is` and `gives_nothing` equals `!rewrite_withheld_path(...)`. `Offset` holds
/// byte offsets and counts: uint32_t for lines shorter than 4 GiB - 1, uint64_t beyond.
template <typename Offset>
class BasicLinePathRules {
 public:
  BasicLinePathRules() = default;
  explicit BasicLinePathRules(std::string_view line);
  /// The rules of `line` instead, in the tables' storage (rules kept from line to line).
  void assign(std::string_view line);
  bool keeps(size_t start, size_t end) const;
  bool gives_nothing(size_t start, size_t end) const;

 private:
  struct Span;
  Span span(size_t start, size_t end) const;
  size_t separator_at_or_after(size_t offset, size_t& hint) const;
  std::string_view component(const Span& s, size_t i) const;
  bool after_root_gives_nothing(const Span& s, size_t search_from) const;
  size_t sep(size_t j) const { return seps_[j]; }

  // What the rules need of piece j (between separators j and j + 1), one bit each. The first
  // kSums are counted over ranges of pieces; kNonempty, kRoot and kMarker are searched for.
  enum Flag {
    kLibraryStops,
    kStateStops,
    kGit,
    kRootOrPlaceholder,
    kRootPlaceholderOrSlug,
    kBracePlaceholder,
    kNonempty,
    kSums,
    kRoot = kSums,  // a data root
    kMarker,        // an installed-code name, or "lib" before "pythonN"
    kPythonMarker,  // the latter
    kFlags
  };
  // Pieces 64b .. 64b + 63: their bits and the counts of the pieces before them. A line of many
  // short components costs its separators' offsets and under two bytes a piece.
  struct Block {
    uint64_t bits[kFlags];
    Offset before[kSums];
    Offset next_block[3];  // the next block after this one with a kNonempty, kRoot, kMarker piece
  };
  static constexpr Offset kNone = static_cast<Offset>(-1);
  static int searched(Flag k) { return k == kNonempty ? 0 : k == kRoot ? 1 : 2; }
  bool has(Flag k, size_t j) const { return (blocks_[j >> 6].bits[k] >> (j & 63)) & 1; }
  size_t rank(Flag k, size_t j) const;       // pieces before j with flag k
  size_t next_with(Flag k, size_t j) const;  // first piece >= j with flag k, or npos
  size_t count(Flag k, size_t from, size_t to) const { return rank(k, to) - rank(k, from); }

  std::string_view line_;
  std::vector<Offset> seps_;                      // byte offsets of '/' and '\\'
  std::vector<Block> blocks_;                     // pieces / 64 + 1
  std::vector<size_t> withheld_;                  // offsets of "[path withheld]"
  mutable size_t start_hint_ = 0, end_hint_ = 0;  // where the last searches for a path ended
};
using LinePathRules = BasicLinePathRules<uint32_t>;
using WideLinePathRules = BasicLinePathRules<uint64_t>;

}  // namespace corvane::log_redaction

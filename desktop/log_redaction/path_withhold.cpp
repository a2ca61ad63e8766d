#include "corvane/log_redaction/path_withhold.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "corvane/log_redaction/path_rules.h"
#include "corvane/log_redaction/path_tokens.h"
#include "corvane/log_redaction/path_withhold_wide.h"
#include "corvane/log_redaction/path_words.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/text_buffers.h"

namespace corvane::log_redaction {
namespace {

constexpr std::array<std::string_view, 73> kIoErrorMessages = {
    "Access denied",
    "Access is denied",
    "Address already in use",
    "Argument list too long",
    "Bad address",
    "Bad file descriptor",
    "Bad message",
    "Broken pipe",
    "Cannot allocate memory",
    "Cannot assign requested address",
    "Connection aborted",
    "Connection closed",
    "Connection error",
    "Connection refused",
    "Connection reset",
    "Connection reset by peer",
    "Connection timed out",
    "Device not configured",
    "Device or resource busy",
    "Directory not empty",
    "Disk quota exceeded",
    "Exec format error",
    "File exists",
    "File name too long",
    "File too large",
    "Function not implemented",
    "Host is down",
    "Illegal seek",
    "Input/output error",
    "Interrupted system call",
    "Invalid argument",
    "Invalid cross-device link",
    "Is a directory",
    "Network is down",
    "Network is unreachable",
    "No data available",
    "No locks available",
    "No route to host",
    "No space left on device",
    "No such device",
    "No such device or address",
    "No such file or directory",
    "No such process",
    "Not a directory",
    "Not found",
    "Operation already in progress",
    "Operation canceled",
    "Operation not permitted",
    "Operation not supported",
    "Operation now in progress",
    "Operation timed out",
    "Permission denied",
    "Protocol error",
    "Read-only file system",
    "Remote I/O error",
    "Resource busy",
    "Resource deadlock avoided",
    "Resource temporarily unavailable",
    "Socket is not connected",
    "Software caused connection abort",
    "Stale file handle",
    "Text file busy",
    "The process cannot access the file because it is being used by another process",
    "The system cannot find the file specified",
    "The system cannot find the path specified",
    "Timed out",
    "Timer expired",
    "Too many levels of symbolic links",
    "Too many links",
    "Too many open files",
    "Too many open files in system",
    "Transport endpoint is not connected",
    "Value too large for defined data type",
};

constexpr std::string_view kWithheld = "[path withheld]";
// Paths longer than this are judged through the line's LinePathRules.
constexpr size_t kLongPath = 256;

bool holds_separator(std::string_view s) {
  return find_byte_of(s, "/\\") != std::string_view::npos;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The components of a path between its separators, empty ones included, one at a time (without
// a list to allocate for each path).
class Components {
 public:
  explicit Components(std::string_view path) : path_(path) {}
  bool next(std::string_view* component) {
    if (start_ > path_.size()) return false;
    size_t i = start_;
    while (i < path_.size() && path_[i] != '/' && path_[i] != '\\') ++i;
    *component = path_.substr(start_, i - start_);
    start_ = i + 1;
    return true;
  }

 private:
  std::string_view path_;
  size_t start_ = 0;
};

bool allow_lower_for(std::string_view path) {
  size_t cut = path.find(kWithheld);
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  bool inside = false, leading = true, after_entry = true;
  Components components(path);
  for (std::string_view c; components.next(&c);) {
    if (leading && (c.empty() || c == "." || c == "app")) continue;
    leading = false;
    if (c == "bot_git" || c == "bot_storage") {
      inside = true;
      after_entry = true;
    } else if (c == "repos" || c == "runtime" || c == "downloaded_files") {
      if (after_entry) {
        inside = true;
      } else {
        inside = false;
        after_entry = false;
      }
    } else if (c == "mnt" || c == "dbfs" || c == "home" || c == "Repos" || c == "Users" ||
               c == "Shared" || c == "uploads" || c == "Volumes" || c == "Workspace") {
      inside = false;
      after_entry = false;
    } else {
      after_entry = false;
    }
  }
  return !inside;
}

// A Python traceback frame line: nothing when the line is to be treated as an ordinary line, else
// the line as it stays, `line` itself or the rewritten line, written into `out`.
std::optional<std::string_view> frame_line(std::string_view line, PathRuleMemo* path_rules,
                                           std::string& out) {
  size_t off = 0;
  while (off < line.size()) {
    size_t n = 1;
    auto b = static_cast<unsigned char>(line[off]);
    char32_t c = b < 0x80 ? b : decode_at(line, off, &n);
    if (!is_white_space(c)) break;
    off += n;
  }
  if (line.substr(off, 6) != "File \"") return std::nullopt;
  size_t ps = off + 6;
  size_t close = find_byte_of(line, "\"\n", ps);
  if (close == std::string_view::npos || line[close] != '"' || close == ps) return std::nullopt;
  std::string_view path = line.substr(ps, close - ps);
  std::string_view after = line.substr(close);
  if (after.substr(0, 8) != "\", line ") return std::nullopt;
  size_t i = 8;
  size_t digits = i;
  while (i < after.size() && is_ascii_digit(static_cast<unsigned char>(after[i]))) ++i;
  if (i == digits) return std::nullopt;
  std::string_view tail = after.substr(i);
  bool ok = tail.empty() || tail == "\r";
  if (!ok && tail.substr(0, 5) == ", in ") {
    std::string_view name = tail.substr(5);
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    ok = !name.empty();
    size_t k = 0;
    while (ok && k < name.size()) {
      size_t n = 1;
      auto b = static_cast<unsigned char>(name[k]);
      // Below 0x80 the letters and digits are ASCII ones.
      if (b < 0x80) {
        ok = is_ascii_alnum(b) || b == '_' || b == '.' || b == '<' || b == '>';
      } else {
        char32_t c = decode_at(name, k, &n);
        ok = is_alphabetic(c) || is_numeric(c);
      }
      k += n;
    }
  }
  if (!ok) return std::nullopt;
  bool other_root = false, home = false;
  Components components(path);
  for (std::string_view c; components.next(&c);) {
    if (c == "home" || c == "Users") {
      home = true;
    } else if (is_data_root(c)) {
      other_root = true;
    }
  }
  if (!other_root && home) return line;
  auto r = path_rules != nullptr ? path_rules->rewrite(path) : rewrite_withheld_path(path);
  if (!r) return line;
  out.append(line.substr(0, ps));
  out.append(*r);
  out.append(line.substr(close));
  return out;
}

bool os_error_text_follows(std::string_view line, size_t end) {
  size_t p = end;
  for (int b = 0; b < 3 && p < line.size(); ++b) {
    size_t n = 0;
    if (!is_blank(decode_at(line, p, &n))) break;
    p += n;
  }
  std::string_view rest = line.substr(p);
  size_t stop = std::string_view::npos;
  for (size_t i = 0; i < rest.size() && i < 100; ++i) {
    char c = rest[i];
    if (c == '\n' || c == '\r' || c == '"' || c == ':') {
      stop = i;
      break;
    }
    if (c == '\\') {
      if (i + 1 < rest.size() && rest[i + 1] == '"') {
        stop = i;
        break;
      }
      return false;
    }
  }
  std::string_view seg;
  if (stop != std::string_view::npos) {
    seg = rest.substr(0, stop);
  } else if (rest.size() <= 100) {
    seg = rest;
  } else {
    return false;
  }
  if (seg.empty()) return false;
  if (seg.back() == '.' || seg.back() == '!') seg.remove_suffix(1);
  size_t os = seg.rfind(" (os error ");
  if (os != std::string_view::npos) {
    std::string_view num = seg.substr(os + 11);
    if (!num.empty() && num.back() == ')') {
      num.remove_suffix(1);
      if (num.size() >= 1 && num.size() <= 4 && all_digits(num)) seg = seg.substr(0, os);
    }
  }
  if (std::find(kIoErrorMessages.begin(), kIoErrorMessages.end(), seg) != kIoErrorMessages.end()) {
    return true;
  }
  std::string_view errno_num = seg.substr(0, 6) == "Errno " ? seg.substr(6) : std::string_view();
  return errno_num.size() >= 1 && errno_num.size() <= 4 && all_digits(errno_num);
}

// A 'name=' or 'name: ' field after the token.
bool field_follows(std::string_view line, size_t end) {
  size_t p = end;
  for (int b = 0; b < 3 && p < line.size(); ++b) {
    size_t n = 0;
    if (!is_blank(decode_at(line, p, &n))) break;
    p += n;
  }
  size_t w = p;
  while (w < line.size()) {
    size_t n = 0;
    char32_t c = decode_at(line, w, &n);
    if (is_white_space(c) || c == ',' || c == ':' || c == ';') break;
    w += n;
  }
  if (w == p || !is_ascii_lower(static_cast<unsigned char>(line[p]))) return false;
  size_t run = p;
  while (run < line.size() &&
         (is_ascii_lower(static_cast<unsigned char>(line[run])) ||
          is_ascii_digit(static_cast<unsigned char>(line[run])) || line[run] == '_')) {
    ++run;
  }
  if (run < line.size() && line[run] == '=') return true;
  return run == w && line.substr(w, 2) == ": ";
}

// A token of a line: character indexes [start, end) and the open bracket taken into it. Index
// is uint32_t for every line shorter than 4 GiB - 1, so that a long line's tokens and memo take
// 12 and 8 bytes each; uint64_t beyond.
template <typename Index>
struct PathToken {
  static constexpr Index kNone = static_cast<Index>(-1);
  Index start;
  Index end;
  Index open_index;  // kNone when no bracket without partner joined the token
  bool has_open() const { return open_index != kNone; }
};

// By token: the outcome of general extension entered there, packed (a line of many short tokens
// keeps one each).
template <typename Index>
struct ExtensionMemo {
  // kPending: entered by the walk under way, `e` holding how often it had moved the end then.
  enum : uint8_t { kKnown = 1, kHasE = 2, kBracketed = 4, kOverlong = 8, kPending = 16 };
  Index e = 0;
  uint8_t flags = 0;
};

// A line walk's working sets, emptied by each walk and their storage kept for the next.
template <typename Index>
struct WalkSets {
  CharList chars{""};
  std::vector<PathToken<Index>> tokens;
  std::vector<ExtensionMemo<Index>> memo;
  BasicLinePathRules<Index> rules;
  std::string out;
};

template <typename Index>
size_t extend_across_blanks(std::string_view line, const CharList& chars,
                            const std::vector<PathToken<Index>>& tokens, size_t first);

template <typename Index>
class LineWithholder {
 public:
  /// Works in `sets`. `path_rules`, when given, answers the path rules' questions (kept by the
  /// caller).
  LineWithholder(std::string_view line, WalkSets<Index>& sets, PathRuleMemo* path_rules = nullptr)
      : path_rules_(path_rules),
        line_(line),
        chars_(sets.chars),
        tokens_(sets.tokens),
        memo_(sets.memo),
        rules_(sets.rules),
        out_(sets.out) {
    chars_.assign(line);
    tokens_.clear();
    out_.clear();
  }

  /// The line's result, valid until the sets' next walk.
  std::string_view run();

 private:
  std::string_view token_text(size_t t) const {
    return line_.substr(off(tokens_[t].start), off(tokens_[t].end) - off(tokens_[t].start));
  }
  std::string_view gap_before(size_t t) const {
    return line_.substr(off(tokens_[t - 1].end), off(tokens_[t].start) - off(tokens_[t - 1].end));
  }
  size_t off(size_t i) const { return chars_.offset(i); }
  // Whether token `t` holds a separator. The walk asks of its tokens in order, so the line's
  // next separator is kept and the line searched once, not once per token.
  bool token_holds_separator(size_t t) {
    size_t from = off(tokens_[t].start);
    if (from < sep_from_ || (sep_ != std::string_view::npos && from > sep_)) {
      sep_ = find_byte_of(line_, "/\\", from);
      sep_from_ = from;
    }
    return sep_ < off(tokens_[t].end);
  }
  void list_tokens();
  void examine(size_t k);

  // Where general extension moved the path's end (when it did) and how it marked the path.
  struct Reach {
    size_t e = 0;
    bool has_e = false;
    bool bracketed = false;
    bool overlong = false;
  };
  Reach extend_from(size_t start);
  using Memo = ExtensionMemo<Index>;
  const BasicLinePathRules<Index>& rules() {
    if (!rules_built_) rules_.assign(line_);
    rules_built_ = true;
    return rules_;
  }
  std::optional<std::string> rewrite(std::string_view path) {
    return path_rules_ != nullptr ? path_rules_->rewrite(path) : rewrite_withheld_path(path);
  }
  bool keeps(std::string_view path) {
    return path_rules_ != nullptr ? path_rules_->keeps(path) : keep_path_as_is(path);
  }
  PathRuleMemo* path_rules_;

  std::string_view line_;
  CharList& chars_;
  std::vector<PathToken<Index>>& tokens_;
  std::vector<Memo>& memo_;
  bool memo_made_ = false;
  BasicLinePathRules<Index>& rules_;  // built for the line's first long path
  bool rules_built_ = false;
  std::string& out_;
  size_t copy_ = 0;  // byte offset
  // The first separator at or after byte `sep_from_` (npos when none); no search yet at first.
  size_t sep_from_ = std::string_view::npos;
  size_t sep_ = std::string_view::npos;
};

template <typename Index>
void LineWithholder<Index>::list_tokens() {
  size_t i = 0;
  const size_t n = chars_.size();
  // A token and the character that ends it take two characters at least.
  tokens_.reserve((n + 1) / 2);
  while (i < n) {
    TokenScan t = scan_token(chars_, i, false);
    if (t.end > i) {
      tokens_.push_back(
          {static_cast<Index>(i), static_cast<Index>(t.end),
           t.took_bracket ? static_cast<Index>(t.bracket_index) : PathToken<Index>::kNone});
    }
    if (t.end >= n) break;
    size_t j = t.end > i ? t.end : i;
    char32_t c = chars_[j];
    if (c == 0x1B && j + 1 < n && chars_[j + 1] == '[') {
      size_t k = j + 2;
      while (k < n && (is_ascii_digit(chars_[k]) || chars_[k] == ';')) ++k;
      if (k >= n) break;
      if (is_ascii_lower(chars_[k]) || is_ascii_upper(chars_[k])) ++k;
      i = k;
    } else if (c == '\\' && j + 1 < n &&
               (chars_[j + 1] == 'n' || chars_[j + 1] == 'r' || chars_[j + 1] == 't' ||
                chars_[j + 1] == '"')) {
      i = j + 2;
    } else {
      i = j + 1;
    }
  }
}

// General extension, from the token after the path's first one: walks the following tokens for
// folder and file names with spaces, then gives the path a second chance to reach a word with a
// known extension. The walk's course from a token entered with a word count of 0 depends on
// that token alone, and each token that holds a separator re-enters it so: every such state's
// outcome is remembered, so that a line of many separated words is walked once, not once per
// word.
template <typename Index>
typename LineWithholder<Index>::Reach LineWithholder<Index>::extend_from(size_t start) {
  Reach out;
  size_t assigned = 0;  // how many times the walk moved the path's end
  auto assign = [&](size_t e) {
    out.has_e = true;
    out.e = e;
    ++assigned;
  };
  // The tokens entered with a word count of 0 are marked pending in the memo as the walk goes,
  // and settled when it ends: they lie between the first and the last so entered.
  size_t first_entered = 0, last_entered = 0;
  bool any_entered = false;
  // Most lines never extend a path: their memo is made at the first extension.
  if (!memo_made_) memo_.assign(tokens_.size() + 1, Memo{});
  memo_made_ = true;
  size_t w = 0;
  size_t t = start;
  bool second_chance = false;
  bool from_memo = false;
  while (true) {
    if (w == 0) {
      if (memo_[t].flags & Memo::kKnown) {
        const Memo& m = memo_[t];
        if (m.flags & Memo::kHasE) assign(m.e);
        out.bracketed = (m.flags & Memo::kBracketed) != 0;
        out.overlong = (m.flags & Memo::kOverlong) != 0;
        from_memo = true;
        break;
      }
      memo_[t] = {static_cast<Index>(assigned), Memo::kPending};
      if (!any_entered) first_entered = t;
      any_entered = true;
      last_entered = t;
    }
    if (t >= tokens_.size()) break;
    std::string_view tt = token_text(t);
    if (!is_short_blank_gap(gap_before(t)) || starts_new_item(tt)) {
      second_chance = true;
      break;
    }
    if (tokens_[t].has_open()) {
      assign(extend_across_blanks(line_, chars_, tokens_, t));
      out.bracketed = true;
      break;
    }
    if (holds_separator(tt)) {
      if (w > 6) {
        second_chance = true;
        break;
      }
      assign(t);
      if (has_file_extension(tt).yes) break;
      w = 0;
      ++t;
      continue;
    }
    if (has_known_extension(tt)) {
      assign(t);
      break;
    }
    char last = tt.back();
    if (last == ',' || last == ':' || last == ';') {
      second_chance = true;
      break;
    }
    if (++w == 24) {
      out.overlong = true;
      break;
    }
    ++t;
  }
  while (second_chance && !from_memo && t < tokens_.size()) {
    std::string_view gap = gap_before(t);
    bool quoted_gap = false;
    {
      size_t count = 0, quotes = 0, o = 0;
      bool ok = true;
      while (o < gap.size()) {
        size_t n = 0;
        char32_t c = decode_at(gap, o, &n);
        bool quote = c == '\'' || c == 0x2018 || c == 0x2019;
        if (!quote && !is_blank(c)) ok = false;
        quotes += quote;
        ++count;
        o += n;
      }
      quoted_gap = ok && count >= 1 && count <= 5 && quotes > 0;
    }
    if (!quoted_gap && !(w > 0 && is_short_blank_gap(gap))) break;
    std::string_view tt = token_text(t);
    if (starts_new_item(tt) || tokens_[t].has_open()) break;
    if (has_known_extension(tt)) {
      assign(t);
      break;
    }
    char last = tt.back();
    if (last == ',' || last == ':' || last == ';') break;
    ++t;
    size_t old = w++;
    if (t >= tokens_.size() || old >= 23) break;
  }
  const auto flags = static_cast<uint8_t>(Memo::kKnown | (out.bracketed ? Memo::kBracketed : 0) |
                                          (out.overlong ? Memo::kOverlong : 0));
  for (size_t t = first_entered; any_entered && t <= last_entered; ++t) {
    if (!(memo_[t].flags & Memo::kPending)) continue;
    bool has_e = assigned > memo_[t].e;
    memo_[t] = {has_e ? static_cast<Index>(out.e) : Index{0},
                static_cast<uint8_t>(flags | (has_e ? Memo::kHasE : 0))};
  }
  return out;
}

template <typename Index>
std::string_view LineWithholder<Index>::run() {
  if (auto framed = frame_line(line_, path_rules_, out_)) return *framed;
  list_tokens();
  out_.reserve(line_.size());
  for (size_t k = 0; k < tokens_.size(); ++k) {
    if (off(tokens_[k].start) < copy_) continue;
    examine(k);
  }
  out_.append(line_.substr(std::min(copy_, line_.size())));
  return out_;
}

template <typename Index>
void LineWithholder<Index>::examine(size_t k) {
  const PathToken<Index>& tok = tokens_[k];
  std::string_view text = token_text(k);
  if (!token_holds_separator(k) || text.find("://") != std::string_view::npos) return;
  // Where the path begins.
  size_t first_sep = tok.start;
  while (first_sep < tok.end && !is_separator(chars_[first_sep])) ++first_sep;
  size_t s = tok.start;
  bool placeholder = false;
  for (size_t j = tok.start; j < first_sep;) {
    char32_t c = chars_[j];
    if (c == '(' || c == '<' || c == '[') {
      size_t g = bracket_group_length(chars_, j).length;
      if (g != 0) {
        if (c == '<' && j + g == first_sep &&
            placeholder_pattern().search(line_.substr(off(s), off(first_sep) - off(s)))) {
          s = first_sep + 1;
          placeholder = true;
        }
        j += g;
        continue;
      }
      if (c != '<') {
        s = j + 1;
        placeholder = false;
      }
    } else if (c == ',' || c == ';' || c == '=' || c == '{') {
      s = j + 1;
      placeholder = false;
    } else if (c == ':') {
      if (!(j == s + 1 && is_letter(chars_[s]))) {
        s = j + 1;
        placeholder = false;
      }
    }
    ++j;
  }
  size_t ps = off(s);
  std::string_view path = line_.substr(ps, off(tok.end) - ps);
  if (!path.empty() && path.find_first_not_of("0123456789-./:\\") == std::string_view::npos) return;
  // The regex last: it is the dearest of the four tests, and most paths fail a cheap one.
  if (ps >= 8) {
    std::string_view before = line_.substr(ps - 8, 8);
    size_t te = off(tok.end);
    if ((before == "attempt " || before == "elapsed ") && te + 1 < line_.size() &&
        line_[te] == ' ' && is_ascii_lower(static_cast<unsigned char>(line_[te + 1])) &&
        retry_fraction().search(path)) {
      return;
    }
  }
  // How far the path reaches.
  size_t e = k;
  bool bracketed = false, overlong = false;
  if (tok.has_open() && tok.open_index >= s) {
    e = extend_across_blanks(line_, chars_, tokens_, k);
    bracketed = true;
  } else if (has_file_extension(path).yes) {
    e = k;
  } else {
    bool settled = false;
    if (s > 0 && (chars_[s - 1] == '(' || chars_[s - 1] == '[')) {
      char32_t closer = chars_[s - 1] == '(' ? U')' : U']';
      bool closed_here = tok.end < chars_.size() && chars_[tok.end] == closer;
      if (!closed_here) {
        for (size_t t = k + 1; t < tokens_.size() && t <= k + 24; ++t) {
          if (!is_short_blank_gap(gap_before(t))) break;
          if (tokens_[t].end < chars_.size() && chars_[tokens_[t].end] == closer) {
            e = t;
            settled = true;
            break;
          }
        }
      }
    }
    if (!settled) {
      Reach r = extend_from(k + 1);
      if (r.has_e) e = r.e;
      bracketed = r.bracketed;
      overlong = r.overlong;
    }
  }
  size_t path_end = off(tokens_[e].end);
  path = line_.substr(ps, path_end - ps);
  bool ends_in_extension = false;
  ExtensionTest ext = has_file_extension(path);
  if (ext.yes) {
    path_end = ps + ext.kept_length;
    path = line_.substr(ps, ext.kept_length);
    ends_in_extension = true;
  }
  if (placeholder && !holds_separator(path) && path.find('*') != std::string_view::npos) return;
  // Decision.
  // A long path is asked of the line's rules, whose answer does not grow with it: a line of many
  // words that each begin a path left as it is would otherwise cost the square of its length.
  // The full rewrite runs only when the path is replaced, and then the tokens it covers are
  // passed over.
  const bool long_path = path.size() > kLongPath && holds_separator(path);
  std::optional<std::string> r;
  if (!long_path || !rules().gives_nothing(ps, ps + path.size())) r = rewrite(path);
  if (!r) {
    if (!(bracketed || (overlong && holds_separator(path)))) return;
    bool keep = long_path ? rules().keeps(ps, ps + path.size()) : keeps(path);
    if (is_absolute_path(path) || keep) return;
    r = std::string(kWithheld);
  }
  // Where the replaced text ends.
  size_t resume;
  bool continuation = false, withhold_now = false;
  size_t token_end = off(tokens_[e].end);
  if (ends_in_extension) {
    resume = path_end;
  } else {
    size_t p = token_end;
    while (p > ps + 1) {
      size_t n = 0;
      char32_t c = decode_before(line_, p, &n);
      if (!is_trailing_punctuation(c)) break;
      p -= n;
    }
    if (p == token_end || path.size() == 1) {
      resume = token_end;
      continuation = true;
    } else {
      char first = line_[p];
      bool shorten = true;
      if (first == ',' || first == ':' || first == ';') {
        std::string_view tt = token_text(e);
        bool colon_end = tt.back() == ':' || (tt.size() >= 2 && tt[tt.size() - 2] == ':');
        if (!colon_end && !os_error_text_follows(line_, token_end) &&
            !field_follows(line_, token_end) &&
            continues_with_name(line_, token_end, allow_lower_for(path))) {
          shorten = false;
        }
      }
      if (shorten) {
        if (auto shorter = rewrite(line_.substr(ps, p - ps))) r = *shorter;
        resume = p;
      } else {
        resume = token_end;
        withhold_now = true;
      }
    }
  }
  out_.append(line_.substr(copy_, ps - copy_));
  out_.append(*r);
  copy_ = resume;
  if (overlong || withhold_now ||
      (continuation && continues_with_name(line_, resume, allow_lower_for(path)))) {
    Match m;
    std::string_view rest = line_.substr(resume);
    copy_ = value_or_colon_end_pattern().find(rest, 0, &m) ? resume + m.start : line_.size();
  }
}

template <typename Index>
size_t extend_across_blanks(std::string_view line, const CharList& chars,
                            const std::vector<PathToken<Index>>& tokens, size_t first) {
  size_t i = first;
  for (int step = 0; step < 24; ++step) {
    size_t so = chars.offset(tokens[i].start), eo = chars.offset(tokens[i].end);
    if (has_file_extension(line.substr(so, eo - so)).yes || i + 1 >= tokens.size()) return i;
    size_t ns = chars.offset(tokens[i + 1].start), ne = chars.offset(tokens[i + 1].end);
    if (!is_short_blank_gap(line.substr(eo, ns - eo)) ||
        starts_new_item(line.substr(ns, ne - ns))) {
      return i;
    }
    ++i;
  }
  return std::min(first + 24, tokens.size() - 1);
}

}  // namespace

struct PathWalkScratch::Sets {
  WalkSets<uint32_t> narrow;
  WalkSets<uint64_t> wide;  // for lines of 4 GiB or more
  PathRuleMemo path_rules;  // forgotten at each text's start
};

PathWalkScratch::PathWalkScratch() : sets_(std::make_unique<Sets>()) {}
PathWalkScratch::~PathWalkScratch() = default;
PathWalkScratch::PathWalkScratch(PathWalkScratch&&) noexcept = default;
PathWalkScratch& PathWalkScratch::operator=(PathWalkScratch&&) noexcept = default;

namespace {

// A line that holds a separator; the result is valid until the next walk in `sets`.
std::string_view withhold_separated(std::string_view line, PathWalkScratch::Sets& sets,
                                    PathRuleMemo* path_rules = nullptr) {
  // Every index and offset of a shorter line, and the "none" mark above them, fit 32 bits.
  if (line.size() < std::numeric_limits<uint32_t>::max()) {
    return LineWithholder<uint32_t>(line, sets.narrow, path_rules).run();
  }
  return LineWithholder<uint64_t>(line, sets.wide, path_rules).run();
}

}  // namespace

std::string withhold_path(std::string_view line) {
  if (find_byte_of(line, "/\\") == std::string_view::npos) return std::string(line);
  PathWalkScratch scratch;
  return std::string(withhold_separated(line, scratch.sets()));
}

std::string withhold_path_wide(std::string_view line) {
  if (find_byte_of(line, "/\\") == std::string_view::npos) return std::string(line);
  WalkSets<uint64_t> sets;
  return std::string(LineWithholder<uint64_t>(line, sets).run());
}

std::optional<std::string> withhold_paths(std::string_view all, TextBuffers* buffers,
                                          PathWalkScratch* scratch) {
  std::optional<PathWalkScratch> own;
  if (scratch == nullptr) scratch = &own.emplace();
  PathWalkScratch::Sets& sets = scratch->sets();
  PathRuleMemo& path_rules = sets.path_rules;
  path_rules.forget();
  std::string out;
  bool changed = false;
  size_t copied = 0;     // `all` before this is settled: in `out`, or unchanged when !changed
  size_t next_line = 0;  // the start of the line after the last one tried
  // A line without a separator comes back from withhold_path as it is, so only the lines that
  // hold one are cut out and tried.
  for (size_t sep = find_byte_of(all, "/\\"); sep != std::string_view::npos;) {
    // The line's start: the last line feed between the previous line's end and the separator.
    const void* lf = memrchr(all.data() + next_line, '\n', sep - next_line);
    size_t start =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - all.data()) + 1 : next_line;
    size_t end = all.find('\n', sep);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    std::string_view result = withhold_separated(line, sets, &path_rules);
    if (result != line) {
      if (!changed) out = take_text(buffers, all.size());
      changed = true;
      out.append(all.substr(copied, start - copied));
      out.append(result);
      copied = end;
    }
    if (end == all.size()) break;
    next_line = end + 1;
    sep = find_byte_of(all, "/\\", next_line);
  }
  if (!changed) return std::nullopt;
  out.append(all.substr(copied));
  return out;
}

}  // namespace corvane::log_redaction

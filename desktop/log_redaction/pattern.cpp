/*
 * Rewrites a pattern text from the redactor's Unicode-aware syntax into RE2 syntax, compiles it,
 * and searches with corrections that RE2 alone doesn't give. The translation records which capture
 * groups stand for trailing boundaries and when a leading boundary must be tested; the constructor
 * copies that record into the object, and the search reads it. RE2 proposes a match, then
 * find_impl pulls the end back before a look-ahead character and rejects a start that is no
 * boundary, searching on from a later position. The extent searches leave out both corrections
 * when the pattern has no leading boundary to test.
 */
#include "corvane/log_redaction/pattern.h"

#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

// Underscore comes in through \p{Pc}, and the zero-width non-joiner and joiner count as word
// characters, so they don't split a word. The set below must stay the exact complement: \w is
// built from this one, \W inside a class from the other.
constexpr const char* kWordSet = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200C\\u200D]";
constexpr const char* kNonWordSet = "[^\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\u200C\\u200D]";

// The ranges of an ICU set expression, written as the inside of an RE2 class.
std::string icu_ranges(const std::string& icu_pattern) {
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(icu_pattern), ec);
  if (U_FAILURE(ec)) return {};
  std::string out;
  char buf[40];
  // Range ends are inclusive. The longest piece, \x{10FFFF}-\x{10FFFF}, has 21 characters, so it
  // fits the buffer with its terminator.
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    auto lo = set.getRangeStart(i), hi = set.getRangeEnd(i);
    if (lo == hi) {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(lo));
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(lo),
                    static_cast<unsigned>(hi));
    }
    out += buf;
  }
  return out;
}

// The ranges carry no brackets, so callers can splice them into a larger class or put [ or [^ in
// front. The static spares ICU from computing the set again for each use.
const std::string& word_ranges() {
  static const std::string r = icu_ranges(kWordSet);
  return r;
}
const std::string& space_ranges() {
  static const std::string r = icu_ranges("[\\p{White_Space}]");
  return r;
}

bool is_ascii_alnum_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the escape that starts at text[i] == '\\' (\x{...}, \xHH or a two-byte escape).
size_t escape_length(std::string_view text, size_t i) {
  // A lone backslash at the end counts as 1, so the result is never 0 and loops that add it always
  // move on.
  if (i + 1 >= text.size()) return 1;
  if (text[i + 1] == 'x') {
    if (i + 2 < text.size() && text[i + 2] == '{') {
      // For \x{a0} the closing brace lies 5 bytes after the backslash, which gives 6. Without a
      // closing brace only the \x is taken, and the rest is read as ordinary text.
      size_t close = text.find('}', i + 3);
      return close == std::string_view::npos ? 2 : close - i + 1;
    }
    return std::min<size_t>(4, text.size() - i);
  }
  if (text[i + 1] == 'p' || text[i + 1] == 'P') {
    if (i + 2 < text.size() && text[i + 2] == '{') {
      size_t close = text.find('}', i + 3);
      return close == std::string_view::npos ? 2 : close - i + 1;
    }
    return std::min<size_t>(3, text.size() - i);
  }
  return 2;
}

// Translates the inside of one bracket class (without the brackets and the ^).
std::string translate_class(std::string_view body, bool negated) {
  // \w, \d and \s can join a class as further ranges. \W, \S and \D are complements, so a class
  // that holds one goes to ICU as a whole.
  bool needs_icu = false;
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] == '\\') {
      char c = body[i + 1];
      if (c == 'W' || c == 'S' || c == 'D') needs_icu = true;
      // Together with the loop's own step this passes the whole escape, so in \\W the second
      // backslash isn't taken for the start of \W.
      i += escape_length(body, i) - 1;
    }
  }
  if (!needs_icu) {
    std::string out = negated ? "[^" : "[";
    for (size_t i = 0; i < body.size();) {
      if (body[i] == '\\' && i + 1 < body.size()) {
        char c = body[i + 1];
        size_t n = escape_length(body, i);
        if (c == 'd') {
          out += "\\p{Nd}";
        } else if (c == 'w') {
          out += word_ranges();
        } else if (c == 's') {
          out += space_ranges();
        } else {
          out.append(body.substr(i, n));
        }
        i += n;
      } else {
        out.push_back(body[i]);
        ++i;
      }
    }
    return out + "]";
  }
  // A class with a negated Unicode class inside: let ICU compute the set.
  std::string icu = negated ? "[^" : "[";
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      char c = body[i + 1];
      size_t n = escape_length(body, i);
      if (c == 'w') {
        icu += kWordSet;
      } else if (c == 'W') {
        icu += kNonWordSet;
      } else if (c == 'd') {
        icu += "\\p{Nd}";
      } else if (c == 'D') {
        icu += "\\P{Nd}";
      } else if (c == 's') {
        icu += "\\p{White_Space}";
      } else if (c == 'S') {
        icu += "\\P{White_Space}";
      } else {
        icu.append(body.substr(i, n));
      }
      i += n;
    } else {
      char c = body[i];
      // ICU gives some ASCII punctuation a meaning of its own in sets, so it is escaped here; the
      // hyphen stays bare to keep ranges such as a-z. Bytes from 0x80 up belong to UTF-8
      // sequences, which a backslash would split.
      if (!is_ascii_alnum_byte(c) && c != '-' && static_cast<unsigned char>(c) < 0x80) {
        icu.push_back('\\');
      }
      icu.push_back(c);
      ++i;
    }
  }
  icu += "]";
  // ICU has already applied the ^, so the ranges go into a plain class. [^\W_] becomes the
  // complement of "non-word or underscore", which is the word characters without underscore.
  return "[" + icu_ranges(icu) + "]";
}

}  // namespace

Translation translate_pattern(std::string_view text) {
  Translation t;
  std::string& out = t.text;
  bool alt_start = true;  // only flag groups since the start or a top-level '|'
  bool first_alt = true;
  int depth = 0;
  bool pending_leading_group = false;
  bool after_trailing = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    // RE2's own \b is the ASCII boundary, so this form passes straight through and needs no check
    // after the match.
    if (text.substr(i, 8) == "(?-u:\\b)") {
      out += "\\b";
      alt_start = false;
      i += 8;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      char e = text[i + 1];
      size_t n = escape_length(text, i);
      if (e == 'b') {
        if (alt_start) {
          // In the first alternative the mark is -1, which has find_impl test the start of every
          // match. In a later one the test must depend on that alternative, so it waits for the
          // next capture group to identify it.
          if (first_alt) {
            t.leading_boundary = -1;
          } else {
            pending_leading_group = true;
          }
        } else {
          // RE2 has no look-ahead, so the boundary consumes one non-word character in a group of
          // its own, or matches at the end of the text. This equals \b only after a word
          // character, and only where nothing else must match that consumed character.
          out += "(?:([^" + word_ranges() + "])|\\z)";
          // Look-ahead groups are numbered after the text's own groups. The URL pattern has two
          // groups, so its trailing \b becomes 2 + 0 + 1 = 3.
          t.boundary_groups.push_back(t.groups + static_cast<int>(t.boundary_groups.size()) + 1);
          after_trailing = true;
        }
        i += 2;
        continue;
      }
      alt_start = false;
      if (e == 'd') {
        out += "\\p{Nd}";
      } else if (e == 'D') {
        out += "\\P{Nd}";
      } else if (e == 'w') {
        out += "[" + word_ranges() + "]";
      } else if (e == 'W') {
        out += "[^" + word_ranges() + "]";
      } else if (e == 's') {
        out += "[" + space_ranges() + "]";
      } else if (e == 'S') {
        out += "[^" + space_ranges() + "]";
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      bool negated = j < text.size() && text[j] == '^';
      if (negated) ++j;
      size_t body_start = j;
      // The first unescaped ] ends the class, even directly after the [, so a literal one must be
      // written \].
      while (j < text.size() && text[j] != ']') {
        j += text[j] == '\\' ? escape_length(text, j) : 1;
      }
      if (j >= text.size()) {
        t.ok = false;
        return t;
      }
      out += translate_class(text.substr(body_start, j - body_start), negated);
      alt_start = false;
      i = j + 1;
      continue;
    }
    if (c == '(') {
      bool capture = i + 1 >= text.size() || text[i + 1] != '?';
      if (capture) {
        if (after_trailing) t.ok = false;  // groups after a look-ahead group would be renumbered
        ++t.groups;
        if (pending_leading_group) {
          t.leading_boundary = t.groups;
          pending_leading_group = false;
        }
      } else {
        // A bare flag group such as (?i) keeps the alternative's start.
        size_t close = text.find(')', i);
        bool flags_only = close != std::string_view::npos;
        for (size_t k = i + 2; flags_only && k < close; ++k) {
          if (!(text[k] >= 'a' && text[k] <= 'z') && text[k] != '-') flags_only = false;
        }
        if (flags_only) {
          out.append(text.substr(i, close - i + 1));
          i = close + 1;
          continue;
        }
      }
      ++depth;
      out.push_back(c);
      alt_start = false;
      ++i;
      continue;
    }
    if (c == ')') --depth;
    // Only a | outside all groups starts a new alternative; a \b after a | inside a group is
    // translated as a trailing one.
    if (c == '|' && depth == 0) {
      out.push_back(c);
      alt_start = true;
      first_alt = false;
      ++i;
      continue;
    }
    out.push_back(c);
    alt_start = false;
    ++i;
  }
  // A later alternative began with \b but no capture group followed, so a match could not tell
  // whether that alternative took part.
  if (pending_leading_group) t.ok = false;
  return t;
}

Pattern::Pattern(std::string_view name, std::string_view text) {
  Translation t = translate_pattern(text);
  RE2::Options options;
  options.set_log_errors(false);
  // The budget is 67,108,864 bytes. The written-out Unicode ranges make large programs, and RE2
  // refuses a pattern whose program exceeds its budget.
  options.set_max_mem(int64_t{64} << 20);
  if (t.ok) re_ = std::make_unique<RE2>(t.text, options);
  if (!t.ok || !re_->ok()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  translated_ = std::move(t.text);
  groups_ = t.groups;
  leading_boundary_ = t.leading_boundary;
  boundary_groups_ = std::move(t.boundary_groups);
}

// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it.
Pattern::~Pattern() = default;

bool Pattern::find(std::string_view text, size_t pos, Match* m) const {
  return find_impl(text, pos, m, true, false);
}

bool Pattern::find_bounds(std::string_view text, size_t pos, Match* m) const {
  return find_impl(text, pos, m, false, false);
}

bool Pattern::find_extent(std::string_view text, size_t pos, Match* m) const {
  return extent_impl(text, pos, m, false);
}

bool Pattern::extent_at(std::string_view text, size_t pos, Match* m) const {
  return extent_impl(text, pos, m, true);
}

bool Pattern::extent_impl(std::string_view text, size_t pos, Match* m, bool anchored) const {
  // A leading boundary needs find_impl's test and retry, so such patterns lose the cheap path.
  if (leading_boundary_ != 0) return find_impl(text, pos, m, false, anchored);
  static const char kEmpty[] = "";
  // A null view is swapped for an empty non-null one, since match positions come from pointer
  // differences and a null pointer in a result means that the group took no part.
  if (text.data() == nullptr) text = std::string_view(kEmpty, 0);
  if (pos > text.size()) return false;
  re2::StringPiece sp;
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                  anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, &sp, 1)) {
    return false;
  }
  m->text = text;
  m->start = static_cast<size_t>(sp.data() - text.data());
  m->end = m->start + sp.size();
  m->groups.assign(1, text.substr(m->start, sp.size()));
  return true;
}

bool Pattern::match_at(std::string_view text, size_t pos, Match* m, bool groups) const {
  return find_impl(text, pos, m, groups, true);
}

bool Pattern::find_impl(std::string_view text, size_t pos, Match* m, bool want_groups,
                        bool anchored) const {
  static const char kEmpty[] = "";
  if (text.data() == nullptr) text = std::string_view(kEmpty, 0);
  // Even a caller that wants no groups needs them fetched when they decide the end of the match or
  // whether its start must be tested.
  bool groups_needed = want_groups || !boundary_groups_.empty() || leading_boundary_ > 0;
  int n = groups_needed ? re_->NumberOfCapturingGroups() + 1 : 1;
  // Patterns have few groups; keep the per-search buffer off the heap.
  std::array<re2::StringPiece, 32> small;
  std::vector<re2::StringPiece> large;
  re2::StringPiece* sp = small.data();
  if (n > static_cast<int>(small.size())) {
    large.resize(static_cast<size_t>(n));
    sp = large.data();
  }
  re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size()) {
    if (!re_->Match(whole, pos, text.size(), anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, sp,
                    n)) {
      return false;
    }
    size_t start = static_cast<size_t>(sp[0].data() - text.data());
    size_t end = start + sp[0].size();
    // The end moves back to the start of the look-ahead group that took part: " failed:" matches 8
    // bytes in RE2, but the reported end is 7. If the boundary matched at the end of the text, no
    // group is set and the end stands.
    for (int b : boundary_groups_) {
      if (sp[b].data() != nullptr) {
        end = static_cast<size_t>(sp[b].data() - text.data());
        break;
      }
    }
    bool check = leading_boundary_ == -1 ||
                 (leading_boundary_ > 0 && sp[leading_boundary_].data() != nullptr);
    // With the bearer pattern on "xbearer bearer a", RE2 first matches at 1, inside a word. The
    // search then moves to the boundary at 7 and finds the match at 8.
    if (check && !is_word_boundary(text, start)) {
      if (anchored) return false;
      // No match can start between here and the next boundary.
      size_t len = 0;
      // Steps by whole characters, so that the next search doesn't start inside a UTF-8 sequence.
      decode_at(text, start, &len);
      pos = start + (len == 0 ? 1 : len);
      while (pos < text.size() && !is_word_boundary(text, pos)) {
        decode_at(text, pos, &len);
        pos += len;
      }
      if (pos >= text.size()) return false;
      continue;
    }
    m->text = text;
    m->start = start;
    m->end = end;
    // Look-ahead groups are left out. Groups that took no part keep a null view, which is what
    // Match::has tests; a group that matched nothing but took part has a non-null one.
    m->groups.assign(static_cast<size_t>(want_groups ? groups_ : 0) + 1, std::string_view());
    m->groups[0] = text.substr(start, end - start);
    for (int g = 1; want_groups && g <= groups_; ++g) {
      if (sp[g].data() != nullptr) m->groups[g] = std::string_view(sp[g].data(), sp[g].size());
    }
    return true;
  }
  return false;
}

bool Pattern::search(std::string_view text) const {
  Match m;
  return find(text, 0, &m);
}

}  // namespace corvane::log_redaction

#include "corvane/log_redaction/path_tokens.h"

#include <array>

#include "corvane/log_redaction/path_words.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/text_buffers.h"

namespace corvane::log_redaction {
namespace {

bool is_combining(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

bool is_apostrophe_digit(char32_t c) { return is_ascii_digit(c) || (c >= 0xB2 && is_numeric(c)); }

bool is_closer_stop(char32_t c) {
  switch (c) {
    case '!':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '.':
    case ':':
    case ';':
    case '<':
    case '>':
    case '?':
    case '[':
    case ']':
    case '`':
    case '}':
    case 0x2019:
      return true;
    default:
      return false;
  }
}

// A bracketed group inside a name segment: 1..64 characters with at most one nested group.
size_t name_group_end(const CharList& chars, size_t i) {
  auto partner = [](char32_t o) -> char32_t {
    return o == '(' ? U')' : o == '<' ? U'>' : o == '[' ? U']' : 0;
  };
  auto breaks = [](char32_t c) {
    return (is_white_space(c) && !is_blank(c)) || (c >= 0x1C && c <= 0x1F) || c == '"' ||
           c == ')' || c == '/' || c == '>' || c == '\\' || c == ']' || c == '`';
  };
  char32_t close = partner(chars[i]);
  size_t count = 0;
  size_t j = i + 1;
  while (j < chars.size()) {
    char32_t c = chars[j];
    if (c == close) return count >= 1 ? j + 1 : 0;
    if (partner(c) != 0) {
      char32_t inner_close = partner(c);
      size_t k = j + 1, inner = 0;
      bool closed = false;
      while (k < chars.size()) {
        char32_t d = chars[k];
        if (d == inner_close) {
          closed = inner >= 1;
          break;
        }
        if (partner(d) != 0 || breaks(d)) break;
        if (++inner > 64) break;
        ++k;
      }
      if (!closed) return 0;
      j = k + 1;
    } else {
      if (breaks(c)) return 0;
      ++j;
    }
    if (++count > 64) return 0;
  }
  return 0;
}

size_t first_char_at_or_after(const CharList& chars, size_t off) { return chars.index_at(off); }

}  // namespace

bool is_word_apostrophe(const CharList& chars, size_t i, bool line_end) {
  if (i == 0 || i >= chars.size() || (chars[i] != '\'' && chars[i] != 0x2019)) return false;
  char32_t prev = chars[i - 1];
  bool has_next = i + 1 < chars.size();
  char32_t next = has_next ? chars[i + 1] : 0;
  if ((is_letter(prev) || is_apostrophe_digit(prev) || is_combining(prev)) && has_next &&
      is_letter(next)) {
    return true;
  }
  if (i >= 2 && prev == 's' && is_letter(chars[i - 2])) {
    if (!has_next || is_blank(next) || next == '/' || next == '\\') return true;
    if (next == '\n') return line_end || i + 2 == chars.size();
    return false;
  }
  return false;
}

namespace {

// `is_ascii_path_char` of every ASCII byte, outside and inside a list.
template <bool kList>
constexpr std::array<bool, 128> ascii_path_chars() {
  std::array<bool, 128> t{};
  for (char32_t c = 0; c < 128; ++c) t[c] = is_ascii_path_char(c, kList);
  return t;
}
constexpr std::array<bool, 128> kAsciiPathChars = ascii_path_chars<false>();
constexpr std::array<bool, 128> kAsciiPathCharsInList = ascii_path_chars<true>();

}  // namespace

TokenScan scan_token(const CharList& chars, size_t start, bool list) {
  TokenScan r{start, false, 0};
  const auto* ascii = reinterpret_cast<const unsigned char*>(chars.ascii_bytes());
  const std::array<bool, 128>& path_chars = list ? kAsciiPathCharsInList : kAsciiPathChars;
  size_t i = start;
  while (i < chars.size()) {
    // On an ASCII line, the run of path characters before the last one a byte at a time: each is
    // taken as the loop below would take it.
    if (ascii != nullptr) {
      while (i + 1 < chars.size() && path_chars[ascii[i]]) ++i;
    }
    char32_t c = chars[i];
    if (i + 1 == chars.size() && (c == '\\' || is_path_char(c, list))) {
      i += 1;
      break;
    }
    if (is_path_char(c, list)) {
      ++i;
      continue;
    }
    if (c == '\\') {
      char32_t next = chars[i + 1];
      if (next == '"') break;
      if (next == '\\') {
        i += 2;
        continue;
      }
      if (next == 'n' || next == 'r' || next == 't') {
        if (i + 2 >= chars.size() || !is_letter(chars[i + 2])) break;
        bool ends_name = false;
        size_t lo = i > start + 18 ? i - 18 : start;
        for (size_t k = i; k > lo; --k) {
          if (chars[k - 1] != '.') continue;
          size_t len = i - k;
          bool ext = len >= 1 && len <= 16 && is_letter(chars[k]) && chars[k] < 0x80;
          for (size_t q = k; ext && q < i; ++q) ext = is_ascii_alnum(chars[q]);
          bool seven_z = len == 2 && chars[k] == '7' && chars[k + 1] == 'z';
          ends_name = ext || seven_z;
          break;
        }
        if (ends_name) break;
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    if ((c == '\'' || c == 0x2019) && is_word_apostrophe(chars, i, false)) {
      ++i;
      continue;
    }
    if (c == '<') {
      size_t len = bracket_group_length(chars, i).length;
      if (len == 0) break;
      i += len;
      continue;
    }
    if (c == '(' || c == '[') {
      BracketGroup g = bracket_group_length(chars, i);
      if (g.length > 0) {
        i += g.length;
        continue;
      }
      char32_t close = c == '(' ? U')' : U']';
      bool found = false;
      for (size_t k = i + 1; k <= i + 65 && k < chars.size(); ++k) {
        if (chars[k] == close) {
          found = true;
          break;
        }
      }
      if (found && !g.too_deep) break;
      r.took_bracket = true;
      r.bracket_index = i;
      ++i;
      continue;
    }
    if (c == ')' || c == ']') {
      if (!r.took_bracket) break;
      size_t k = i + 1;
      for (int b = 0; b < 3 && k < chars.size() && is_blank(chars[k]); ++b) ++k;
      if (k >= chars.size()) break;
      char32_t after = chars[k];
      if (is_white_space(after) || is_closer_stop(after)) break;
      ++i;
      continue;
    }
    break;
  }
  r.end = i;
  return r;
}

size_t name_segment_end(const CharList& chars, size_t start) {
  if (start >= chars.size() || chars[start] == '[') return start;
  size_t i = start;
  while (i < chars.size()) {
    char32_t c = chars[i];
    if (c == '(' || c == '<' || c == '[') {
      size_t end = name_group_end(chars, i);
      if (end != 0) {
        i = end;
        continue;
      }
    }
    bool stop = is_white_space(c) || (c >= 0x1C && c <= 0x1F) || c == '"' || c == '\'' ||
                c == ')' || c == ',' || c == '/' || c == ':' || c == '\\' || c == ']' ||
                c == 0x2019;
    if (stop && !is_word_apostrophe(chars, i, true)) return i;
    ++i;
  }
  return i;
}

namespace {

// The length of "Users" in any case at byte `i`, or 0. The engine's case folding also takes
// U+017F LONG S for 's'; it folds none of the other letters onto anything outside ASCII.
size_t users_at(std::string_view t, size_t i) {
  constexpr std::string_view kLetters = "users";
  size_t j = i;
  for (char want : kLetters) {
    if (j < t.size() && (t[j] | 0x20) == want) {
      ++j;
    } else if (want == 's' && t.substr(j, 2) == "\xC5\xBF") {
      j += 2;
    } else {
      return 0;
    }
  }
  return j - i;
}

// The end of the drive form's match at `p` (a letter before the ':' at p + 1), or 0. Each of its
// backslash runs is greedy and the next part cannot start with a backslash, so it matches in
// one way only.
size_t drive_users_end(std::string_view t, size_t p) {
  auto backslashes = [&](size_t i) -> size_t {
    if (i >= t.size() || t[i] != '\\') return 0;
    return i + 1 < t.size() && t[i + 1] == '\\' ? 2 : 1;
  };
  char letter = t[p];
  if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) return 0;
  size_t b = backslashes(p + 2);
  if (b == 0) return 0;
  size_t users = users_at(t, p + 2 + b);
  if (users == 0) return 0;
  size_t q = p + 2 + b + users;
  size_t e = backslashes(q);
  return e == 0 ? 0 : q + e;
}

}  // namespace

// Every match starts with a '/' or with the letter before a ':'; those bytes are found a block at
// a time and tried in order, which is the order of the starts (a byte before a ':' is a letter,
// never a '/').
bool next_home_path(std::string_view text, size_t pos, Match* m) {
  for (size_t i = find_byte_of(text, "/:", pos); i != std::string_view::npos;
       i = find_byte_of(text, "/:", i + 1)) {
    size_t start = i, end = 0;
    if (text[i] == '/') {
      if (text.substr(i, 7) == "/Users/") {
        end = i + 7;
      } else if (text.substr(i, 6) == "/home/") {
        end = i + 6;
      }
    } else if (i > pos) {
      start = i - 1;
      end = drive_users_end(text, start);
    }
    if (end == 0) continue;
    m->text = text;
    m->start = start;
    m->end = end;
    m->groups.assign(1, text.substr(start, end - start));
    return true;
  }
  return false;
}

std::string withhold_home_names(std::string_view text, HomeNameMode mode, TextBuffers* buffers) {
  Match m;
  std::string out = take_text(buffers, text.size());
  if (!next_home_path(text, 0, &m)) {
    out.assign(text);
    return out;
  }
  // The scans after a match stop at its line's end, and look back no further than the match and
  // ahead at most one character past the line feed; so they run on a character list of the
  // match's line and that character, built once per line that holds a match.
  CharList chars("");
  size_t base = 0, window_end = 0;
  size_t copied = 0;
  size_t pos = 0;
  auto is_terminator = [](char32_t c) {
    return c == '"' || c == '\'' || c == ')' || c == ',' || c == '/' || c == '\\' || c == ']';
  };
  while (pos < text.size() && next_home_path(text, pos, &m)) {
    if (m.end >= window_end) {
      size_t lf = text.find('\n', m.end);
      size_t line_start = text.rfind('\n', m.start);
      base = line_start == std::string_view::npos ? 0 : line_start + 1;
      window_end = lf == std::string_view::npos
                       ? text.size()
                       : boundary_at_or_after(text, std::min(lf + 2, text.size()));
      chars = CharList(text.substr(base, window_end - base));
    }
    size_t f = first_char_at_or_after(chars, m.end - base);
    size_t red_end = 0, resume = 0;
    bool replace = false;
    if (mode == HomeNameMode::kSeveralWords) {
      size_t word_start = f;
      size_t seg = name_segment_end(chars, word_start);
      while (seg > word_start) {
        bool at_end = seg >= chars.size();
        char32_t stop = at_end ? 0 : chars[seg];
        if (at_end || stop == '\n' || is_terminator(stop)) {
          replace = true;
          red_end = seg;
          resume = (!at_end && is_terminator(stop)) ? seg + 1 : seg;
        }
        if (at_end || !is_blank(stop)) break;
        size_t k = seg;
        int blanks = 0;
        while (k < chars.size() && is_blank(chars[k]) && blanks < 3) {
          ++k;
          ++blanks;
        }
        word_start = k;
        seg = name_segment_end(chars, word_start);
      }
    } else if (f < chars.size() && chars[f] != '[') {
      size_t i = f;
      while (i < chars.size()) {
        char32_t c = chars[i];
        bool stop = is_white_space(c) || (c >= 0x1C && c <= 0x1F) || c == '"' || c == '\'' ||
                    c == '/' || c == ':' || c == '\\' || c == 0x2019;
        if (stop && !is_word_apostrophe(chars, i, false)) break;
        ++i;
      }
      if (i > f) {
        replace = true;
        red_end = resume = i;
      }
    }
    if (!replace) {
      size_t n = 0;
      decode_at(text, m.start, &n);
      pos = m.start + (n == 0 ? 1 : n);
      continue;
    }
    out.append(text.substr(copied, m.end - copied));
    out.append("[REDACTED]");
    copied = base + chars.offset(red_end);
    pos = base + chars.offset(resume);
  }
  out.append(text.substr(copied));
  return out;
}

std::string withhold_tilde_paths(std::string_view text, TextBuffers* buffers) {
  if (text.find("~/") == std::string_view::npos) return std::string(text);
  CharList chars(text);
  const Pattern& tilde = redaction_pattern(kTildePath);
  std::string out = take_text(buffers, text.size());
  size_t copied = 0;
  size_t pos = 0;
  Match m;
  while (pos <= text.size() && tilde.find(text, pos, &m)) {
    pos = m.end;
    if (m.end <= copied) continue;
    size_t i = chars.index_at(m.end);
    size_t end = scan_token(chars, i, true).end;
    if (end == i) continue;
    while (end < chars.size() && is_blank(chars[end])) {
      size_t k = end;
      for (int b = 0; b < 3 && k < chars.size() && is_blank(chars[k]); ++b) ++k;
      size_t next = scan_token(chars, k, true).end;
      if (next == k) break;
      end = next;
    }
    out.append(text.substr(copied, m.end - copied));
    out.append("[REDACTED]");
    copied = chars.offset(end);
    // Matches (a blank, quote or bracket and "~/", at most five bytes) cannot overlap, so the
    // next one that ends past the replaced text is found from four bytes before its end, not by
    // walking every match inside it.
    if (copied >= pos + 4) pos = boundary_at_or_after(text, copied - 4);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvane::log_redaction

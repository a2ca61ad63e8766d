/*
 * Finds where the value of a "key: value" or "key=value" text ends, decides whether it must be
 * hidden, and shapes the placeholder that replaces it. Positions are byte offsets, while scanning
 * goes character by character so that multi-byte characters stay whole. value_length() gives a
 * first extent by syntax alone; assignment_value_end() then takes that extent with the key's text
 * and may widen it, for instance over the credential after a scheme word. Key texts are expected
 * to include their separator, because both the redaction decision and the end of the value depend
 * on it.
 */
#include "corvane/log_redaction/assignment_values.h"

#include <algorithm>
#include <vector>

#include "corvane/log_redaction/credential_headers.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/secret_keys.h"
#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

// As the value after a colon, these announce that the next word belongs to the value too. Entries
// must be lower case, since values are lowered before the lookup.
constexpr std::array<std::string_view, 6> kSchemeWords = {"key",    "basic",  "token",
                                                          "apikey", "digest", "negotiate"};
// Words of a message rather than a secret. They spare a value after ": " from redaction, and stop
// a scheme word from taking in the word behind it. Lower case for the same reason as above.
constexpr std::array<std::string_view, 41> kProseWords = {"no",
                                                          "not",
                                                          "none",
                                                          "null",
                                                          "missing",
                                                          "invalid",
                                                          "expired",
                                                          "authentication",
                                                          "failed",
                                                          "required",
                                                          "empty",
                                                          "unknown",
                                                          "error",
                                                          "denied",
                                                          "could",
                                                          "cannot",
                                                          "is",
                                                          "was",
                                                          "must",
                                                          "the",
                                                          "a",
                                                          "an",
                                                          "for",
                                                          "unable",
                                                          "incorrect",
                                                          "wrong",
                                                          "mismatch",
                                                          "unavailable",
                                                          "unauthorized",
                                                          "forbidden",
                                                          "rejected",
                                                          "revoked",
                                                          "refused",
                                                          "timeout",
                                                          "timed",
                                                          "too",
                                                          "has",
                                                          "does",
                                                          "did",
                                                          "will",
                                                          "should"};
constexpr std::array<std::string_view, 5> kUnsetMarkers = {"(none)", "(unset)", "(empty)",
                                                           "(not set)", "(missing)"};

bool holds_slash_like(std::string_view v) {
  return v.find('/') != std::string_view::npos || v.find('\\') != std::string_view::npos ||
         v.find("%2F") != std::string_view::npos || v.find("%2f") != std::string_view::npos;
}

bool has_alnum(std::string_view v) {
  size_t off = 0;
  while (off < v.size()) {
    size_t n = 0;
    char32_t c = decode_at(v, off, &n);
    if (is_alphabetic(c) || is_numeric(c)) return true;
    off += n;
  }
  return false;
}

}  // namespace

// Where a bracketed value that opens at `start` ends, or npos when it does not close.
size_t bracket_value_end(std::string_view text, size_t start) {
  // The closers still owed, innermost last: {"a":[1]} pushes '}' then ']', pops both, and returns
  // 9, one past the last brace. `start` should be at an opener.
  std::vector<char> stack;
  char quote = 0;
  size_t count = 0;
  size_t i = start;
  while (i < text.size()) {
    // Bounds the work: past 65536 characters the value counts as running to the end of the text,
    // not as unclosed.
    if (++count > 65536) return text.size();
    size_t n = 0;
    char32_t c = decode_at(text, i, &n);
    if (quote != 0) {
      // Inside quotes a backslash takes the next character with it, so an escaped quote does not
      // close the string and brackets there are not counted.
      if (c == '\\') {
        i += n;
        if (i < text.size()) {
          decode_at(text, i, &n);
          i += n;
        }
        continue;
      }
      if (c == static_cast<char32_t>(quote)) {
        quote = 0;
      } else if (c == '\n' || c == '\r') {
        // A quoted string may not cross a line, though the brackets around it may.
        return std::string_view::npos;
      }
    } else if (c == '"' || c == '\'') {
      quote = static_cast<char>(c);
    } else if (c == '[') {
      stack.push_back(']');
    } else if (c == '{') {
      stack.push_back('}');
    } else if (c == ']' || c == '}') {
      // A closer of the wrong kind, as in "[}", or one with nothing open makes the value
      // malformed.
      if (stack.empty() || stack.back() != static_cast<char>(c)) return std::string_view::npos;
      stack.pop_back();
      if (stack.empty()) return i + n;
    }
    i += n;
  }
  return std::string_view::npos;
}

// Length of the match of the assignment value pattern at the start of `rest`, or npos; the
// pattern is asked of every key, so it is matched here by hand. Its forms, the first that fits
// winning: an escaped-quote string, a double- or single-quoted string (a backslash escapes
// the next character but a line break), a brace group on one line, an unset marker such as
// "(none)" with what is glued to it, or a run of characters other than white space and
// ,;&}]). Each loop can only stop where its closer stands, so the longest run decides.
size_t value_length(std::string_view rest) {
  constexpr size_t kNone = std::string_view::npos;
  const size_t n = rest.size();
  // At least 1, so that the loops below always advance.
  auto char_len = [&](size_t i) {
    size_t len = 0;
    decode_at(rest, i, &len);
    return len == 0 ? size_t{1} : len;
  };
  auto is_break = [](char c) { return c == '\r' || c == '\n'; };
  // A quoted string whose body starts at `i`: units are one character other than the quote, a
  // backslash and a line break, or a backslash and one character other than a line break (and,
  // when `escaped`, other than the quote). Ends after the closer.
  auto quoted = [&](size_t i, char quote, bool escaped) -> size_t {
    while (i < n) {
      char c = rest[i];
      if (c == '\\') {
        if (i + 1 >= n || is_break(rest[i + 1])) break;
        // For \"ab\" the body starts at 2, the closing backslash is at 4, and the result is 6.
        if (escaped && rest[i + 1] == quote) return i + 2;  // the closing \"
        i += 1 + char_len(i + 1);
        continue;
      }
      if (c == quote) return escaped ? kNone : i + 1;
      if (is_break(c)) break;
      i += char_len(i);
    }
    return kNone;
  };
  auto is_run_char = [&](size_t i, size_t* len) {
    char32_t c = decode_at(rest, i, len);
    if (*len == 0) *len = 1;
    return !(is_white_space(c) || c == ',' || c == ';' || c == '&' || c == '}' || c == ']' ||
             c == ')');
  };
  auto run_end = [&](size_t i) {
    size_t len = 0;
    while (i < n && is_run_char(i, &len)) i += len;
    return i;
  };
  if (n == 0) return kNone;
  // A form that does not close falls through to the later ones: "abc def with its closing quote
  // absent ends as a plain run of 4, the quote and abc.
  if (rest[0] == '\\' && n > 1 && rest[1] == '"') {
    if (size_t e = quoted(2, '"', true); e != kNone) return e;
  }
  if (rest[0] == '"' || rest[0] == '\'') {
    if (size_t e = quoted(1, rest[0], false); e != kNone) return e;
  }
  if (rest[0] == '{') {
    // The first closing brace ends the group, nested or not: {a b} gives 5. If a line break comes
    // first, the plain run decides.
    size_t close = rest.find_first_of("}\r\n", 1);
    if (close != kNone && rest[close] == '}') return close + 1;
  }
  if (rest[0] == '(') {
    for (std::string_view word : {"not set", "unset", "none", "empty", "missing"}) {
      if (rest.substr(1, word.size()) == word && rest.substr(1 + word.size(), 1) == ")") {
        // The 2 counts both parentheses. Without this form a run would stop at ')' and cut
        // "(none)" to "(none"; with it, "(none)x" is one value of 7, which no longer equals the
        // marker.
        return run_end(word.size() + 2);
      }
    }
  }
  size_t e = run_end(0);
  // A value that starts with a stop character, such as ",", is no match, so a returned length is
  // never 0.
  return e == 0 ? kNone : e;
}

namespace {
// The result indexes a table of 256, so it must be unsigned: a plain char above 0x7F could be
// negative.
unsigned char lower_byte(char c) {
  return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}
}  // namespace

bool starts_with_os_error_text(std::string_view text) {
  // The texts grouped by their first letter in lower case: most values start with none of them,
  // and a value is compared only with the texts that start like it.
  static const std::array<std::vector<std::string_view>, 256> kByFirst = [] {
    std::array<std::vector<std::string_view>, 256> by_first{};
    for (const auto& t : os_error_texts()) {
      // The table keeps views for the rest of the run, so the characters behind os_error_texts()
      // must live as long.
      if (!t.empty()) by_first[lower_byte(t[0])].push_back(t);
    }
    return by_first;
  }();
  if (text.empty()) return false;
  for (std::string_view t : kByFirst[lower_byte(text[0])]) {
    if (text.size() < t.size() || !iequals_ascii(text.substr(0, t.size()), t)) continue;
    if (text.size() == t.size()) return true;
    size_t n = 0;
    char32_t c = decode_at(text, t.size(), &n);
    // The text must end at a word boundary: an entry "abc" fits "ABC: x" but not "abcd" or "abc_".
    // After a failed boundary the other entries still get their turn.
    if (!(is_alphabetic(c) || is_numeric(c) || c == '_')) return true;
  }
  return false;
}

bool should_redact_value(std::string_view text, std::string_view key_text, std::string_view value,
                         size_t vend) {
  // `value` must be the part of `text` that ends at `vend`; otherwise this offset is meaningless.
  size_t value_start = vend - value.size();
  // Leaves earlier placeholders alone, so that a repeated pass does not redact them again.
  if (is_redacted_at(text, value_start)) return false;
  // Applies only when the value is glued to the colon and followed by ']': a bracketed location is
  // no secret.
  if (!key_text.empty() && key_text.back() == ':' && vend < text.size() && text[vend] == ']' &&
      location_pattern().search(value)) {
    return false;
  }
  std::string_view trimmed = value;
  // Drops the remains of an enclosing quoted string, so that true\" still compares as true.
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '"')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed == "True" || trimmed == "true" || trimmed == "False" || trimmed == "false") {
    std::string_view k = key_text;
    while (!k.empty() && (k[0] == '"' || k[0] == '\'' || k[0] == '\\')) k.remove_prefix(1);
    // A boolean under a has_ key only says whether something exists. Under another key it is
    // redacted like other values.
    if (k.substr(0, 4) == "has_") return false;
  }
  if (in_list(kUnsetMarkers, ascii_lower(value))) return false;
  // Needs exactly a colon and one space at the end: "token: missing" reads as a message and stays,
  // while "token=missing" is redacted.
  if (key_text.size() >= 2 && key_text.substr(key_text.size() - 2) == ": " &&
      in_list(kProseWords, to_lower_full(value))) {
    return false;
  }
  return true;
}

bool is_wrapped(std::string_view v) {
  // Four characters are the least for two separate \" pairs; a single pair must not serve as both
  // opener and closer.
  if (v.size() >= 4 && v.substr(0, 2) == "\\\"" && v.substr(v.size() - 2) == "\\\"") return true;
  if (v.size() < 2) return false;
  if ((v[0] == '"' || v[0] == '\'') && v.back() == v[0]) return true;
  return v[0] == '{' && v.back() == '}';
}

// Tells empty quotes that run straight into more text from a value that really is empty, such as
// one at the end of the text or before a comma.
bool is_glued_empty_quotes(std::string_view text, std::string_view value, size_t vend) {
  if (value != "\"\"" && value != "''" && value != "\\\"\\\"") return false;
  if (vend >= text.size()) return false;
  size_t n = 0;
  char32_t c = decode_at(text, vend, &n);
  if (is_edge(c)) return false;
  return !(c == '&' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}');
}

// Looks at the opener only, so a value that is not closed still gets a closed placeholder;
// is_wrapped() is the check for both ends.
std::string wrapped_placeholder(std::string_view v) {
  if (v.substr(0, 2) == "\\\"") return "\\\"[REDACTED]\\\"";
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    return std::string(1, v[0]) + "[REDACTED]" + std::string(1, v[0]);
  }
  if (!v.empty() && v[0] == '{') return "{[REDACTED]}";
  return "[REDACTED]";
}

// Makes a scanner for this one call; the other overload takes the caller's, which must be over the
// same text.
size_t assignment_value_end(std::string_view text, std::string_view key_text,
                            std::string_view value, size_t vend) {
  ValueEndScanner scanner(text);
  return assignment_value_end(scanner, text, key_text, value, vend);
}

size_t assignment_value_end(ValueEndScanner& value_ends, std::string_view text,
                            std::string_view key_text, std::string_view value, size_t vend) {
  // Collected backwards from the key's end, skipping white space: "key : " gives ":" and "key := "
  // gives ":=".
  std::string seps;
  for (size_t i = key_text.size(); i > 0; --i) {
    char c = key_text[i - 1];
    if (c == ':' || c == '=') {
      seps.insert(seps.begin(), c);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      continue;
    } else if ((static_cast<unsigned char>(c) & 0x80) != 0) {
      // A multi-byte white space character; walk back over its bytes.
      size_t n = 0;
      char32_t w = decode_before(key_text, i, &n);
      if (!is_white_space(w)) break;
      // The loop's own --i takes the remaining byte, so a three-byte space moves i back by 3 in
      // all.
      i -= n - 1;
    } else {
      break;
    }
  }
  // Only a lone colon can introduce a scheme word; for other separators the scanner decides.
  if (seps != ":") return value_ends.at(vend);
  if (value.empty() || holds_slash_like(value) || !has_alnum(value)) return value_ends.at(vend);
  // Quotes and backslashes are stripped for the comparison only, so "Basic" in quotes is
  // recognised too.
  std::string_view core = value;
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '\\'; };
  while (!core.empty() && strip(core.front())) core.remove_prefix(1);
  while (!core.empty() && strip(core.back())) core.remove_suffix(1);
  if (!in_list(kSchemeWords, to_lower_full(core))) return vend;
  size_t p = vend;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  // The credential must follow after blanks on the same line; glued text or a line break leaves
  // the end at `vend`.
  if (p == vend || p >= text.size()) return vend;
  size_t w = p;
  while (w < text.size()) {
    size_t n = 0;
    char32_t c = decode_at(text, w, &n);
    if (is_white_space(c) || c == '&' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}') {
      break;
    }
    w += n;
  }
  // In "auth: Basic abc123, x" the value Basic ends at 11, the word spans 12 to 18, and 18 is
  // returned.
  std::string_view word = text.substr(p, w - p);
  // "token: key missing" is a message, so the end stays behind "key".
  if (word.empty() || in_list(kProseWords, to_lower_full(word))) return vend;
  return holds_slash_like(word) ? value_ends.at(w) : w;
}

size_t skip_redacted_run(std::string_view text, size_t pos) {
  constexpr std::string_view kRedacted = "[REDACTED]";
  // `pos` may equal the text's size but not exceed it, or substr throws. Without a placeholder
  // there, `pos` comes back unchanged.
  if (text.substr(pos, kRedacted.size()) != kRedacted) return pos;
  size_t p = pos + kRedacted.size();
  // Characters glued to the placeholder are skipped with it, up to where a value ends.
  while (p < text.size() && !ends_value(text.substr(p))) {
    size_t n = 0;
    decode_at(text, p, &n);
    p += n;
  }
  return p;
}

size_t separator_run_end(std::string_view text, size_t from, size_t limit) {
  size_t r = from;
  // `limit` must not exceed the text's size, as bytes are read unchecked. In "a = b" from 1 with
  // limit 5 the result is 4.
  while (r < limit) {
    if (text[r] == ':' || text[r] == '=') {
      ++r;
      continue;
    }
    size_t len = 0;
    char32_t c = decode_at(text, r, &len);
    if (len == 0 || !is_white_space(c)) break;
    r += len;
  }
  return r;
}

}  // namespace corvane::log_redaction

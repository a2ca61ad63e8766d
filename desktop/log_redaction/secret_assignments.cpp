#include "corvane/log_redaction/secret_assignments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "corvane/log_redaction/byte_blocks.h"
#include "corvane/log_redaction/byte_classes.h"
#include "corvane/log_redaction/credential_headers.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/secret_name_search.h"
#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

constexpr std::array<std::string_view, 27> kCountWords = {
    "count",     "counts",     "num",    "number", "max",    "min",      "total",
    "totals",    "usage",      "used",   "limit",  "limits", "budget",   "estimate",
    "estimated", "cost",       "length", "len",    "size",   "rate",     "remaining",
    "prompt",    "completion", "input",  "output", "cached", "reasoning"};
constexpr std::array<std::string_view, 12> kCredentialWords = {
    "sid",    "sig",     "pin",     "otp",       "auth",      "bearer",
    "cookie", "cookies", "session", "sessionid", "setcookie", "authorization"};
constexpr std::array<std::string_view, 6> kSchemeWords = {"key",    "basic",  "token",
                                                          "apikey", "digest", "negotiate"};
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
constexpr std::array<std::string_view, 2> kExemptKeys = {"signature_shape",
                                                         "family_signature_shape"};

bool may_name_secret(std::string_view key);

// `is_secret_key` remembered per key text for one pass: a log repeats the same few keys.
class SecretKeyCache {
 public:
  bool is_secret(std::string_view key) {
    auto it = known_.find(key);
    if (it != known_.end()) return it->second;
    bool secret = is_secret_key(key);
    if (known_.size() < 4096) known_.emplace(std::string(key), secret);
    return secret;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> known_;
};

template <size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool starts_with_count_word(std::string_view s) {
  for (auto w : kCountWords) {
    if (s.substr(0, w.size()) == w) return true;
  }
  return false;
}
bool ends_with_count_word(std::string_view s) {
  for (auto w : kCountWords) {
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return true;
  }
  return false;
}

bool is_key_tail_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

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

// Where a bracketed value that opens at `start` ends, or npos when it does not close.
size_t bracket_value_end(std::string_view text, size_t start) {
  std::vector<char> stack;
  char quote = 0;
  size_t count = 0;
  size_t i = start;
  while (i < text.size()) {
    if (++count > 65536) return text.size();
    size_t n = 0;
    char32_t c = decode_at(text, i, &n);
    if (quote != 0) {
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
        return std::string_view::npos;
      }
    } else if (c == '"' || c == '\'') {
      quote = static_cast<char>(c);
    } else if (c == '[') {
      stack.push_back(']');
    } else if (c == '{') {
      stack.push_back('}');
    } else if (c == ']' || c == '}') {
      if (stack.empty() || stack.back() != static_cast<char>(c)) return std::string_view::npos;
      stack.pop_back();
      if (stack.empty()) return i + n;
    }
    i += n;
  }
  return std::string_view::npos;
}

struct Placed {
  std::string text;
  size_t last_end;
};

// Whether a plain "[REDACTED]" for `key_text`, standing in for the text up to `end`, keeps the
// output a fixed point of the header pass and this call. Past the placeholder comes white space,
// a sentence's last '.', or the end: the value test sees a placeholder there again
// (`is_redacted_at`), no key can begin inside it, and one right after it ('.') names nothing. A
// key that holds a header name could let the header pass take the placeholder and what follows
// as its value; the header pattern folds case beyond ASCII, so a key with other bytes counts.
bool settles_plain(std::string_view text, std::string_view key_text, size_t end) {
  auto blank = [&](size_t i) {
    return i >= text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
           text[i] == '\r';
  };
  if (!blank(end) && !(text[end] == '.' && blank(end + 1))) return false;
  for (char c : key_text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  std::string lower = ascii_lower(key_text);
  for (std::string_view name : {"cookie", "authorization", "x-api-key"}) {
    if (lower.find(name) != std::string::npos) return false;
  }
  return true;
}

// Step 5 of the key pass, shared by the name pass. `settled` is cleared unless the placement
// keeps the output a fixed point (see settles_plain).
Placed place_value(ValueEndScanner& value_ends, std::string_view text, std::string_view key_text,
                   std::string_view value, size_t value_start, bool* settled) {
  size_t vend = value_start + value.size();
  if (is_wrapped(value) && !is_glued_empty_quotes(text, value, vend)) {
    *settled = false;
    return {wrapped_placeholder(value), vend};
  }
  size_t end = std::max(assignment_value_end(value_ends, text, key_text, value, vend),
                        skip_redacted_run(text, value_start));
  if (*settled && !settles_plain(text, key_text, end)) *settled = false;
  return {"[REDACTED]", end};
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
  if (rest[0] == '\\' && n > 1 && rest[1] == '"') {
    if (size_t e = quoted(2, '"', true); e != kNone) return e;
  }
  if (rest[0] == '"' || rest[0] == '\'') {
    if (size_t e = quoted(1, rest[0], false); e != kNone) return e;
  }
  if (rest[0] == '{') {
    size_t close = rest.find_first_of("}\r\n", 1);
    if (close != kNone && rest[close] == '}') return close + 1;
  }
  if (rest[0] == '(') {
    for (std::string_view word : {"not set", "unset", "none", "empty", "missing"}) {
      if (rest.substr(1, word.size()) == word && rest.substr(1 + word.size(), 1) == ")") {
        return run_end(word.size() + 2);
      }
    }
  }
  size_t e = run_end(0);
  return e == 0 ? kNone : e;
}

// The next match of the assignment key pattern at or after `pos`, found without the regex
// engine, which the key pass would otherwise call for every ':' and '=' of the text. The pattern
// is a quoted key (double or single quotes, each optionally escaped, 1 to 128 characters other
// than the quote, a backslash, CR and LF; the limit in characters) or a bare key (an optional
// backslash and quote, a run of [A-Za-z0-9_.-], an optional backslash and quote), then white space,
// ':' or '=', and a run of white space, ':' and '='. At each start the first alternative that fits
// wins and every part is taken as far as it goes; no shorter choice could fit, so this gives the
// engine's leftmost-first match. A bare key run that fails fails from every start inside it.
class KeyMatcher {
 public:
  explicit KeyMatcher(std::string_view text) : text_(text) {}

  /// The match's bounds, and in `key` its key (the quoted text or the bare run).
  bool next(size_t pos, size_t* start, size_t* end, std::string_view* key) {
    const size_t n = text_.size();
    size_t s = pos;
    while (s < n) {
      if (!have_sign_ || s > sign_) {
        // Every match has a ':' or '=' after its start; jump to the first start that could
        // reach the next one.
        sign_ = std::min(find_byte_of(text_, ":=", s), n);
        have_sign_ = true;
        if (sign_ == n) return false;
        bare_start_ = bare_start(sign_);
        quote_from_ = kNone;
      }
      s = next_candidate(s);
      char c = text_[s];
      size_t e = kNone;
      if (c == '\\' || c == '"' || c == '\'') {
        size_t q = c == '\\' ? s + 1 : s;
        if (q < n && (text_[q] == '"' || text_[q] == '\'')) e = quoted(q + 1, text_[q]);
        if (e == kNone) e = bare(s);
      } else if (is_key_char(c)) {
        e = bare(s);
        if (e == kNone) {
          s = run_end(s);
          continue;
        }
      }
      if (e != kNone) {
        *start = s;
        *end = e;
        *key = text_.substr(key_begin_, key_end_ - key_begin_);
        return true;
      }
      ++s;
    }
    return false;
  }

 private:
  static constexpr size_t kNone = std::string_view::npos;
  static bool is_key_char(char c) { return is_key_byte(c); }
  // The starts in [s, sign_] where a match may begin, as every other start fails: a quote, or
  // a backslash right before one (a quoted key, whose text may hold the sign), and the bare key
  // whose separator is the sign (`bare_start_`): no bare key run reaches past the first sign
  // after it, and one that is not followed by the sign fails. The smallest at or after `s`;
  // quotes are looked for only up to the bare key's start while it lies ahead.
  size_t next_candidate(size_t s) {
    if (bare_start_ == kNone) return s;
    const size_t bound = s <= bare_start_ ? bare_start_ : sign_;
    if (s >= bound) return s;
    const bool known = quote_from_ <= s && (quote_ < quote_to_ ? quote_ >= s : quote_to_ >= bound);
    if (!known) {
      // Each search starts past the last one's find or bound: one walk over the text in all.
      quote_from_ = s;
      quote_to_ = bound;
      quote_ = std::min(find_byte_of(text_.substr(0, bound), "\"'", s), bound);
    }
    size_t q = quote_ < quote_to_ && quote_ < bound ? quote_ : bound;
    if (q < bound && q > s && text_[q - 1] == '\\') --q;
    return q;
  }
  // The earliest start of a bare key whose separator is the sign at `sign`: back over white
  // space, an optional quote and backslash, the key run, an optional quote and backslash. kNone
  // when the white space holds a non-ASCII byte, which is not walked over; then every start is
  // looked at.
  size_t bare_start(size_t sign) const {
    size_t p = sign;
    while (p > 0) {
      auto b = static_cast<unsigned char>(text_[p - 1]);
      if (b >= 0x80) return kNone;
      if (!is_ascii_space(static_cast<char>(b))) break;
      --p;
    }
    if (p > 0 && (text_[p - 1] == '"' || text_[p - 1] == '\'')) --p;
    if (p > 0 && text_[p - 1] == '\\') --p;
    while (p > 0 && is_key_char(text_[p - 1])) --p;
    if (p > 0 && (text_[p - 1] == '"' || text_[p - 1] == '\'')) --p;
    if (p > 0 && text_[p - 1] == '\\') --p;
    return p;
  }
  size_t run_end(size_t i) const {
    while (i < text_.size() && is_key_char(text_[i])) ++i;
    return i;
  }
  // White space, then ':' or '=', then white space, ':' and '='; the end, or kNone.
  size_t separator(size_t i) const {
    i = skip_space(i, false);
    if (i >= text_.size() || (text_[i] != ':' && text_[i] != '=')) return kNone;
    return skip_space(i + 1, true);
  }
  size_t skip_space(size_t i, bool with_signs) const {
    while (i < text_.size()) {
      char c = text_[i];
      if (with_signs && (c == ':' || c == '=')) {
        ++i;
        continue;
      }
      // ASCII bytes, nearly all of them, without decoding.
      if (static_cast<unsigned char>(c) < 0x80) {
        if (!is_ascii_space(c)) break;
        ++i;
        continue;
      }
      size_t len = 0;
      char32_t u = decode_at(text_, i, &len);
      if (len == 0 || !is_white_space(u)) break;
      i += len;
    }
    return i;
  }
  // White space among the ASCII characters (as is_white_space takes them).
  static bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  // A quoted key whose body starts at `i`.
  size_t quoted(size_t i, char quote) {
    size_t b = i;
    size_t count = 0;
    // Sixteen ASCII bytes other than the quote, a backslash, CR and LF are sixteen characters of
    // the key: such blocks are passed over whole.
    while (b + 16 <= text_.size() && count + 16 <= 128) {
      const blocks::Block x = blocks::load(text_.data() + b);
      if (blocks::mask(blocks::eq(x, quote) | blocks::eq(x, '\\') | blocks::eq(x, '\r') |
                       blocks::eq(x, '\n') | blocks::eq_and(x, '\x80', '\x80')) != 0) {
        break;
      }
      b += 16;
      count += 16;
    }
    // The limit counts characters, not bytes.
    for (; b < text_.size() && count < 128; ++count) {
      char c = text_[b];
      if (c == quote || c == '\\' || c == '\r' || c == '\n') break;
      if (static_cast<unsigned char>(c) < 0x80) {
        ++b;
        continue;
      }
      size_t len = 0;
      decode_at(text_, b, &len);
      b += len == 0 ? 1 : len;
    }
    if (b == i || b >= text_.size()) return kNone;
    if (text_[b] == '\\' && b + 1 < text_.size() && text_[b + 1] == quote) ++b;
    if (text_[b] != quote) return kNone;
    size_t e = separator(b + 1);
    if (e != kNone) {
      key_begin_ = i;
      key_end_ = text_[b - 1] == '\\' && b - 1 > i ? b - 1 : b;
    }
    return e;
  }
  // A bare key starting at `s`.
  size_t bare(size_t s) {
    size_t i = s;
    if (i < text_.size() && text_[i] == '\\') ++i;
    if (i < text_.size() && (text_[i] == '"' || text_[i] == '\'')) ++i;
    if (i >= text_.size() || !is_key_char(text_[i])) return kNone;
    size_t r = run_end(i);
    if (r == failed_run_end_) return kNone;
    size_t j = r;
    if (j < text_.size() && text_[j] == '\\') ++j;
    if (j < text_.size() && (text_[j] == '"' || text_[j] == '\'')) ++j;
    size_t e = separator(j);
    if (e == kNone) failed_run_end_ = r;
    key_begin_ = i;
    key_end_ = r;
    return e;
  }

  std::string_view text_;
  size_t sign_ = 0;  // the first ':' or '=' at or after the last start looked at
  bool have_sign_ = false;
  size_t failed_run_end_ = kNone;  // end of the last key run after which no separator came
  size_t bare_start_ = 0;          // bare_start(sign_)
  // The last quote search: its first find in [quote_from_, quote_to_), or quote_to_.
  size_t quote_from_ = kNone, quote_to_ = 0, quote_ = 0;
  size_t key_begin_ = 0, key_end_ = 0;
};

// `guarded`: set when a key the slash guard decides on was reached (whether or not the guard is
// on): until then a run with the guard and one without take the same steps. `settled`: cleared
// when the output may not be a fixed point (see maybe_redact_secret_assignments). Nothing when
// no value was replaced (the output would be the text itself).
std::optional<std::string> key_pass(std::string_view text, bool slash_guard, bool* guarded,
                                    bool* settled) {
  KeyMatcher keys(text);
  size_t start = 0, end = 0;
  std::string_view key;
  if (!keys.next(0, &start, &end, &key)) return std::nullopt;
  std::string out;
  // Placeholders are about as long as the values they replace: one allocation for most texts.
  out.reserve(text.size() + text.size() / 8);
  ValueEndScanner value_ends(text);
  SecretKeyCache secret_keys;
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= text.size() && keys.next(pos, &start, &end, &key)) {
    pos = end;
    if (start < last_end) {
      // A key that begins inside a replaced value and ends past it is passed over here, but in
      // the output its part after the placeholder may stand as a key of its own.
      if (end > last_end) *settled = false;
      continue;
    }
    char before = start > 0 ? text[start - 1] : '\0';
    if (start > 0 && is_key_tail_char(before)) continue;
    // The secret-key test starts with this pre-test, so a key that fails it is passed over at
    // once. Every piece is three letters or more: a shorter ASCII key (a clock's "10" and "00")
    // holds none.
    if (key.size() < 3 && static_cast<unsigned char>(key[0] | key.back()) < 0x80) continue;
    if (!may_name_secret(key)) continue;
    if (in(kExemptKeys, key) || !secret_keys.is_secret(key)) continue;
    if (start > 0 && (before == '/' || before == '\\')) {
      *guarded = true;
      if (slash_guard) continue;
    }
    std::string_view key_text = text.substr(start, end - start);
    size_t value_start = end;
    const size_t value_size = value_length(text.substr(value_start));
    const bool has_value = value_size != std::string_view::npos;
    if (value_start < text.size() && (text[value_start] == '{' || text[value_start] == '[') &&
        !is_redacted_at(text, value_start)) {
      *settled = false;
      out.append(text.substr(last_end, start - last_end));
      out.append(key_text);
      out.append(text[value_start] == '{' ? "{[REDACTED]}" : "[REDACTED]");
      size_t end = bracket_value_end(text, value_start);
      if (end == std::string_view::npos) {
        end = text.find('\n', value_start);
        if (end == std::string_view::npos) end = text.size();
      }
      end = std::max(end, skip_redacted_run(text, value_start));
      if (has_value) {
        std::string_view value = text.substr(value_start, value_size);
        end = std::max(end, assignment_value_end(value_ends, text, key_text, value,
                                                 value_start + value.size()));
      }
      last_end = end;
      continue;
    }
    if (!has_value) continue;
    std::string_view value = text.substr(value_start, value_size);
    if (!should_redact_value(text, key_text, value, value_start + value.size()) ||
        starts_with_os_error_text(text.substr(value_start))) {
      continue;
    }
    out.append(text.substr(last_end, start - last_end));
    out.append(key_text);
    Placed p = place_value(value_ends, text, key_text, value, value_start, settled);
    out.append(p.text);
    last_end = p.last_end;
  }
  if (out.empty()) return std::nullopt;
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

// Where the value of a name-pass match [start, end) begins, found without the engine's slow
// group search. The key cannot hold ':' or '=', so the separator run starts at the first of them
// and, being greedy, gives the value its longest run; when the value pattern matches from there
// to exactly `end`, that is the split the engine makes. Otherwise (a value that needed some of
// the run) npos, and the caller asks the engine.
size_t name_value_start(std::string_view text, size_t start, size_t end) {
  size_t sep = text.find_first_of(":=", start);
  if (sep == std::string_view::npos || sep >= end) return std::string_view::npos;
  size_t r = sep;
  while (r < end) {
    if (text[r] == ':' || text[r] == '=') {
      ++r;
      continue;
    }
    size_t len = 0;
    char32_t c = decode_at(text, r, &len);
    if (len == 0 || !is_white_space(c)) break;
    r += len;
  }
  if (r >= end || value_length(text.substr(r)) != end - r) {
    return std::string_view::npos;
  }
  return r;
}

// `guarded`, `settled` and the result as for key_pass.
std::optional<std::string> name_pass(std::string_view text, bool slash_guard, bool* guarded,
                                     bool* settled) {
  const Pattern& re = redaction_pattern(kSecretAssignment);
  Match m;
  if (!next_secret_name(re, text, 0, &m)) return std::nullopt;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  ValueEndScanner value_ends(text);
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= text.size() && next_secret_name(re, text, pos, &m)) {
    pos = m.end > m.start ? m.end : m.end + 1;
    if (m.start < last_end) {
      continue;
    }
    size_t value_start = name_value_start(text, m.start, m.end);
    if (value_start == std::string_view::npos) {
      if (!re.find(text, m.start, &m)) break;
      value_start = m.group_start(2);
    }
    std::string_view key_text = text.substr(m.start, value_start - m.start);
    std::string_view value = text.substr(value_start, m.end - value_start);
    if (!should_redact_value(text, key_text, value, m.end) ||
        starts_with_os_error_text(text.substr(value_start))) {
      continue;
    }
    if (m.start > 0) {
      char before = text[m.start - 1];
      if (before == '/' || before == '\\' || (text[m.start] == '\\' && is_key_tail_char(before))) {
        *guarded = true;
        if (slash_guard) continue;
      }
    }
    // The key pass ran on the text before this placement; on the output its keys may come out
    // otherwise (a long quoted key whose closing quote this value held).
    *settled = false;
    out.append(text.substr(last_end, m.start - last_end));
    out.append(key_text);
    Placed p = place_value(value_ends, text, key_text, value, value_start, settled);
    out.append(p.text);
    last_end = p.last_end;
  }
  if (out.empty()) return std::nullopt;
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

}  // namespace

std::vector<std::string> key_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string snake_key(std::string_view key) {
  std::string out;
  CharList chars(key);
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (i > 0 && is_ascii_upper(c)) {
      char32_t prev = chars[i - 1];
      char32_t next = i + 1 < chars.size() ? chars[i + 1] : 0;
      if (is_ascii_lower(prev) || is_ascii_digit(prev) ||
          (is_ascii_upper(prev) && is_ascii_lower(next))) {
        out.push_back('_');
      }
    }
    append_utf8(out, c);
  }
  return to_lower_full(out);
}

bool names_token(std::string_view word) {
  for (size_t i = word.find("token"); i != std::string_view::npos; i = word.find("token", i + 1)) {
    std::string_view after = word.substr(i + 5);
    std::string_view before = word.substr(0, i);
    if (after == "s") continue;
    if (after.substr(0, 2) == "iz" || after.substr(0, 2) == "is") continue;
    if (starts_with_count_word(after) || ends_with_count_word(before)) continue;
    return true;
  }
  return false;
}

// For an ASCII key every word the classification looks at is a piece of the joined key, so a
// joined key without any of these pieces cannot name a secret.
namespace {
// Every piece is three letters or more, so a place is looked at only when the three letters
// there begin one (a table of letter triples, five bits a letter; digits never begin one).
constexpr auto kPieceTriples = [] {
  std::array<uint64_t, 512> bits{};
  for (std::string_view t : {"key", "pas", "pwd", "pin", "sec", "sig", "sid", "ses", "cre", "coo",
                             "tok", "otp", "aut", "bea"}) {
    uint32_t code = 0;
    for (char c : t) code = code << 5 | static_cast<uint32_t>(c - 'a' + 1);
    bits[code >> 6] |= uint64_t{1} << (code & 63);
  }
  return bits;
}();

// Each byte's part in a joined key: 1 to 26 a letter (either case), 27 a digit, 0xFF not
// ASCII, 0 left out of the joined key.
constexpr auto kJoinedByte = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 'a'; c <= 'z'; ++c)
    kinds[c] = kinds[c - 'a' + 'A'] = static_cast<uint8_t>(c - 'a' + 1);
  for (int c = '0'; c <= '9'; ++c) kinds[c] = 27;
  for (int c = 0x80; c < 0x100; ++c) kinds[c] = 0xFF;
  return kinds;
}();

// Whether the joined key holds a letter triple that begins a piece, or `key` a non-ASCII byte:
// one pass without joining, which settles most keys.
bool may_hold_piece(std::string_view key) {
  uint32_t code = 0;
  size_t n = 0;
  for (char c : key) {
    const uint8_t kind = kJoinedByte[static_cast<unsigned char>(c)];
    if (kind == 0) continue;
    if (kind == 0xFF) return true;
    code = (code << 5 | (kind == 27 ? 0u : kind)) & 0x7FFF;
    if (++n >= 3 && (kPieceTriples[code >> 6] >> (code & 63) & 1) != 0) return true;
  }
  return false;
}

bool may_name_secret(std::string_view key) {
  if (!may_hold_piece(key)) return false;
  // Short keys, the common case, are joined on the stack.
  char buffer[256];
  std::string heap;
  size_t n = 0;
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))) continue;
    if (n < sizeof buffer) {
      buffer[n++] = l;
    } else {
      if (heap.empty()) heap.assign(buffer, n);
      heap.push_back(l);
    }
  }
  std::string_view joined = heap.empty() ? std::string_view(buffer, n) : std::string_view(heap);
  // The pieces key, password, passwd, pwd, passphrase, secret, credential, signature, token,
  // sid, sig, pin, otp, auth, bearer, cookie and session, looked for in one pass by first letter
  // ("signature" holds "sig").
  // A fixed-size compare, which the compiler keeps inline.
  auto at = [&]<size_t N>(size_t i, const char(&piece)[N]) {
    return joined.size() - i >= N - 1 && std::memcmp(joined.data() + i, piece, N - 1) == 0;
  };
  auto letter = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<uint32_t>(c - 'a' + 1) : 0u;
  };
  uint32_t code = 0;
  for (size_t end = 0; end < joined.size(); ++end) {
    code = (code << 5 | letter(joined[end])) & 0x7FFF;
    if (end < 2 || (kPieceTriples[code >> 6] >> (code & 63) & 1) == 0) continue;
    const size_t i = end - 2;
    switch (joined[i]) {
      case 'k':
        if (at(i, "key")) return true;
        break;
      case 'p':
        if (at(i, "password") || at(i, "passwd") || at(i, "pwd") || at(i, "passphrase") ||
            at(i, "pin")) {
          return true;
        }
        break;
      case 's':
        if (at(i, "secret") || at(i, "sig") || at(i, "sid") || at(i, "session")) return true;
        break;
      case 'c':
        if (at(i, "credential") || at(i, "cookie")) return true;
        break;
      case 't':
        if (at(i, "token")) return true;
        break;
      case 'o':
        if (at(i, "otp")) return true;
        break;
      case 'a':
        if (at(i, "auth")) return true;
        break;
      case 'b':
        if (at(i, "bearer")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}
}  // namespace

bool is_secret_key(std::string_view key) {
  if (!may_name_secret(key)) return false;
  std::string lower = to_lower_full(key);
  std::vector<std::string> words = key_words(lower);
  std::string joined;
  for (const auto& w : words) joined += w;
  for (auto& w : key_words(snake_key(key))) words.push_back(std::move(w));
  if (redaction_pattern(kSecretKeyWord).search(joined)) return true;
  if (joined.find("signature") != std::string::npos) return joined != "signature";
  for (const auto& w : words) {
    if (in(kCountWords, w)) return false;
  }
  for (const auto& w : words) {
    if (in(kCredentialWords, w)) return true;
  }
  for (const auto& w : words) {
    if (names_token(w)) return true;
  }
  if (joined.find("token") != std::string::npos) {
    bool word_has = false;
    for (const auto& w : words) word_has = word_has || w.find("token") != std::string::npos;
    if (!word_has) return names_token(joined);
  }
  return false;
}

namespace {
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
    if (!(is_alphabetic(c) || is_numeric(c) || c == '_')) return true;
  }
  return false;
}

bool should_redact_value(std::string_view text, std::string_view key_text, std::string_view value,
                         size_t vend) {
  size_t value_start = vend - value.size();
  if (is_redacted_at(text, value_start)) return false;
  if (!key_text.empty() && key_text.back() == ':' && vend < text.size() && text[vend] == ']' &&
      location_pattern().search(value)) {
    return false;
  }
  std::string_view trimmed = value;
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '"')) {
    trimmed.remove_suffix(1);
  }
  if (trimmed == "True" || trimmed == "true" || trimmed == "False" || trimmed == "false") {
    std::string_view k = key_text;
    while (!k.empty() && (k[0] == '"' || k[0] == '\'' || k[0] == '\\')) k.remove_prefix(1);
    if (k.substr(0, 4) == "has_") return false;
  }
  if (in(kUnsetMarkers, ascii_lower(value))) return false;
  if (key_text.size() >= 2 && key_text.substr(key_text.size() - 2) == ": " &&
      in(kProseWords, to_lower_full(value))) {
    return false;
  }
  return true;
}

bool is_wrapped(std::string_view v) {
  if (v.size() >= 4 && v.substr(0, 2) == "\\\"" && v.substr(v.size() - 2) == "\\\"") return true;
  if (v.size() < 2) return false;
  if ((v[0] == '"' || v[0] == '\'') && v.back() == v[0]) return true;
  return v[0] == '{' && v.back() == '}';
}

bool is_glued_empty_quotes(std::string_view text, std::string_view value, size_t vend) {
  if (value != "\"\"" && value != "''" && value != "\\\"\\\"") return false;
  if (vend >= text.size()) return false;
  size_t n = 0;
  char32_t c = decode_at(text, vend, &n);
  if (is_edge(c)) return false;
  return !(c == '&' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}');
}

std::string wrapped_placeholder(std::string_view v) {
  if (v.substr(0, 2) == "\\\"") return "\\\"[REDACTED]\\\"";
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    return std::string(1, v[0]) + "[REDACTED]" + std::string(1, v[0]);
  }
  if (!v.empty() && v[0] == '{') return "{[REDACTED]}";
  return "[REDACTED]";
}

size_t assignment_value_end(std::string_view text, std::string_view key_text,
                            std::string_view value, size_t vend) {
  ValueEndScanner scanner(text);
  return assignment_value_end(scanner, text, key_text, value, vend);
}

size_t assignment_value_end(ValueEndScanner& value_ends, std::string_view text,
                            std::string_view key_text, std::string_view value, size_t vend) {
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
      i -= n - 1;
    } else {
      break;
    }
  }
  if (seps != ":") return value_ends.at(vend);
  if (value.empty() || holds_slash_like(value) || !has_alnum(value)) return value_ends.at(vend);
  std::string_view core = value;
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '\\'; };
  while (!core.empty() && strip(core.front())) core.remove_prefix(1);
  while (!core.empty() && strip(core.back())) core.remove_suffix(1);
  if (!in(kSchemeWords, to_lower_full(core))) return vend;
  size_t p = vend;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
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
  std::string_view word = text.substr(p, w - p);
  if (word.empty() || in(kProseWords, to_lower_full(word))) return vend;
  return holds_slash_like(word) ? value_ends.at(w) : w;
}

size_t skip_redacted_run(std::string_view text, size_t pos) {
  constexpr std::string_view kRedacted = "[REDACTED]";
  if (text.substr(pos, kRedacted.size()) != kRedacted) return pos;
  size_t p = pos + kRedacted.size();
  while (p < text.size() && !ends_value(text.substr(p))) {
    size_t n = 0;
    decode_at(text, p, &n);
    p += n;
  }
  return p;
}

bool AssignmentMemo::knows_unchanged(std::string_view text, bool slash_guard) const {
  return known_ && (slash_guard == slash_guard_ || !guarded_) && text == unchanged_;
}

void AssignmentMemo::remember_unchanged(std::string_view text, bool slash_guard, bool guarded) {
  unchanged_.assign(text);
  slash_guard_ = slash_guard;
  guarded_ = guarded;
  known_ = true;
}

std::optional<std::string> maybe_redact_secret_assignments(std::string_view text, bool slash_guard,
                                                           AssignmentMemo* memo, bool* settled) {
  // Both passes' patterns need a ':' or '='; the name pass's also one of the secret words.
  if (find_byte_of(text, ":=") == std::string_view::npos) return std::nullopt;
  if (memo != nullptr && memo->knows_unchanged(text, slash_guard)) return std::nullopt;
  bool guarded = false;
  bool fixed = true;
  std::optional<std::string> keyed = key_pass(text, slash_guard, &guarded, &fixed);
  std::optional<std::string> named =
      name_pass(keyed ? std::string_view(*keyed) : text, slash_guard, &guarded, &fixed);
  if (!named) named = std::move(keyed);
  // A replacement may give back the bytes it replaced (a placeholder where one stood).
  if (named && *named == text) named.reset();
  if (memo != nullptr && !named) memo->remember_unchanged(text, slash_guard, guarded);
  // A settled output is one this call leaves as it is. A call on it reaches only keys this call
  // reached (its placed values are placeholders then), so `guarded` holds for it too.
  if (memo != nullptr && named && fixed) memo->remember_unchanged(*named, slash_guard, guarded);
  if (settled != nullptr) *settled = !named || fixed;
  return named;
}

std::string redact_secret_assignments(std::string_view text, bool slash_guard,
                                      AssignmentMemo* memo) {
  std::optional<std::string> out = maybe_redact_secret_assignments(text, slash_guard, memo);
  return out ? std::move(*out) : std::string(text);
}

}  // namespace corvane::log_redaction

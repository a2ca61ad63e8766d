#include "corvane/log_redaction/secret_assignments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "corvane/log_redaction/byte_blocks.h"
#include "corvane/log_redaction/byte_classes.h"
#include "corvane/log_redaction/credential_headers.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/secret_name_search.h"
#include "corvane/log_redaction/text_buffers.h"
#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

constexpr std::array<std::string_view, 2> kExemptKeys = {"signature_shape",
                                                         "family_signature_shape"};

bool is_key_tail_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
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
    // ASCII bytes other than the quote, a backslash, CR and LF are one character of the key each:
    // a block is passed over up to its first other byte, which the loop below decides on.
    while (b + 16 <= text_.size() && count + 16 <= 128) {
      const blocks::Block x = blocks::load(text_.data() + b);
      const uint32_t stops =
          blocks::mask(blocks::eq(x, quote) | blocks::eq(x, '\\') | blocks::eq(x, '\r') |
                       blocks::eq(x, '\n') | blocks::eq_and(x, '\x80', '\x80'));
      if (stops != 0) {
        const auto k = static_cast<size_t>(blocks::lowest(stops));
        b += k;
        count += k;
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
                                    bool* settled, TextBuffers* buffers) {
  KeyMatcher keys(text);
  size_t start = 0, end = 0;
  std::string_view key;
  if (!keys.next(0, &start, &end, &key)) return std::nullopt;
  // Placeholders are about as long as the values they replace: one allocation for most texts.
  std::string out = take_text(buffers, text.size());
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
    if (in_list(kExemptKeys, key) || !secret_keys.is_secret(key)) continue;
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
  if (out.empty()) {
    give_text(buffers, std::move(out));
    return std::nullopt;
  }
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
  const size_t r = separator_run_end(text, sep, end);
  if (r >= end || value_length(text.substr(r)) != end - r) {
    return std::string_view::npos;
  }
  return r;
}

// `guarded`, `settled` and the result as for key_pass.
std::optional<std::string> name_pass(std::string_view text, bool slash_guard, bool* guarded,
                                     bool* settled, TextBuffers* buffers) {
  const Pattern& re = redaction_pattern(kSecretAssignment);
  Match m;
  // Placeholder values are never replaced: the search passes over them.
  if (!next_secret_name(re, text, 0, &m, true)) return std::nullopt;
  std::string out = take_text(buffers, text.size());
  ValueEndScanner value_ends(text);
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= text.size() && next_secret_name(re, text, pos, &m, true)) {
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
  if (out.empty()) {
    give_text(buffers, std::move(out));
    return std::nullopt;
  }
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

}  // namespace

bool AssignmentMemo::knows_unchanged(std::string_view text, bool slash_guard) const {
  return known_ && (slash_guard == slash_guard_ || !guarded_) && text == unchanged_;
}

void AssignmentMemo::remember_unchanged(std::string_view text, bool slash_guard, bool guarded,
                                        TextBuffers* buffers) {
  // Sized as the passes' buffers are: growing the old copy would double it.
  if (unchanged_.capacity() < text.size()) {
    give_text(buffers, std::move(unchanged_));
    std::string().swap(unchanged_);
    unchanged_ = take_text(buffers, text.size());
  }
  unchanged_.assign(text);
  slash_guard_ = slash_guard;
  guarded_ = guarded;
  known_ = true;
}

void AssignmentMemo::forget(TextBuffers* buffers) {
  give_text(buffers, std::move(unchanged_));
  std::string().swap(unchanged_);
  known_ = false;
}

std::optional<std::string> maybe_redact_secret_assignments(std::string_view text, bool slash_guard,
                                                           AssignmentMemo* memo, bool* settled,
                                                           TextBuffers* buffers) {
  // Both passes' patterns need a ':' or '='; the name pass's also one of the secret words.
  if (find_byte_of(text, ":=") == std::string_view::npos) return std::nullopt;
  if (memo != nullptr && memo->knows_unchanged(text, slash_guard)) return std::nullopt;
  bool guarded = false;
  bool fixed = true;
  std::optional<std::string> keyed = key_pass(text, slash_guard, &guarded, &fixed, buffers);
  std::optional<std::string> named =
      name_pass(keyed ? std::string_view(*keyed) : text, slash_guard, &guarded, &fixed, buffers);
  if (!named) {
    named = std::move(keyed);
  } else if (keyed) {
    give_text(buffers, std::move(*keyed));
  }
  // A replacement may give back the bytes it replaced (a placeholder where one stood).
  if (named && *named == text) {
    give_text(buffers, std::move(*named));
    named.reset();
  }
  if (memo != nullptr && !named) memo->remember_unchanged(text, slash_guard, guarded, buffers);
  // A settled output is one this call leaves as it is. A call on it reaches only keys this call
  // reached (its placed values are placeholders then), so `guarded` holds for it too.
  if (memo != nullptr && named && fixed) {
    memo->remember_unchanged(*named, slash_guard, guarded, buffers);
  }
  if (settled != nullptr) *settled = !named || fixed;
  return named;
}

std::string redact_secret_assignments(std::string_view text, bool slash_guard,
                                      AssignmentMemo* memo) {
  std::optional<std::string> out = maybe_redact_secret_assignments(text, slash_guard, memo);
  return out ? std::move(*out) : std::string(text);
}

}  // namespace corvane::log_redaction

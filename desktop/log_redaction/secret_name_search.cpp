#include "corvane/log_redaction/secret_name_search.h"

#include <cstdint>

#include "corvane/log_redaction/assignment_values.h"
#include "corvane/log_redaction/byte_blocks.h"
#include "corvane/log_redaction/byte_classes.h"
#include "corvane/log_redaction/credential_headers.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s

// Length of the key character that ends at `end` (the case-blind pattern also takes the two
// non-ASCII letters that fold onto k and s), or 0.
size_t key_char_before(std::string_view text, size_t end) {
  if (end == 0) return 0;
  if (is_key_byte(text[end - 1])) return 1;
  if (end >= 3 && text.substr(end - 3, 3) == kKelvin) return 3;
  if (end >= 2 && text.substr(end - 2, 2) == kLongS) return 2;
  return 0;
}

size_t key_char_at(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  if (is_key_byte(text[i])) return 1;
  if (text.substr(i, 3) == kKelvin) return 3;
  if (text.substr(i, 2) == kLongS) return 2;
  return 0;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// Whether a key run [run, end) holding a word may be the key part of a match (the run, one of the
// words, then an optional suffix: [_-]? and digits, b64, base64, enc, value or prod and word
// characters), as far as ASCII shows: after the run comes no key byte, so the key part ends
// where the run does, and then its last word ends where the suffix begins. Every word ends in
// one of the endings below ("key" stands for the many keys, "pem" for the private key pem). A
// non-ASCII byte in the run or right after it (folded letters, digits and word characters
// beyond ASCII) leaves the answer to the engine. false only when no match can start at the run.
bool may_be_name(std::string_view text, size_t run, size_t end) {
  if (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) return true;
  for (size_t i = run; i < end; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  // ASCII letters fold onto lower case; the run holds only [A-Za-z0-9_.-].
  auto lower = [&](size_t i) { return static_cast<char>(text[i] | 0x20); };
  auto ends_with = [&](size_t e, std::string_view tail) {
    if (e - run < tail.size()) return false;
    for (size_t k = 0; k < tail.size(); ++k) {
      if (lower(e - tail.size() + k) != tail[k]) return false;
    }
    return true;
  };
  auto word_ends_at = [&](size_t e) {
    if (e - run < 3) return false;
    switch (lower(e - 1)) {
      case 'd':
        return ends_with(e, "ord") || ends_with(e, "swd") || ends_with(e, "pwd");
      case 't':
        return ends_with(e, "ret");
      case 'n':
        return ends_with(e, "ken");
      case 'e':
        return ends_with(e, "ase") || ends_with(e, "ure");
      case 'l':
        return ends_with(e, "ial");
      case 's':
        return ends_with(e, "als");
      case 'y':
        return ends_with(e, "key");
      case 'm':
        return ends_with(e, "pem");
      default:
        return false;
    }
  };
  // A suffix that begins at `t`, with or without the separator before it.
  auto word_before_suffix = [&](size_t t) {
    return word_ends_at(t) ||
           (t > run && (text[t - 1] == '_' || text[t - 1] == '-') && word_ends_at(t - 1));
  };
  if (word_ends_at(end)) return true;
  size_t digits = end;
  while (digits > run && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  if (digits < end && word_before_suffix(digits)) return true;
  for (std::string_view suffix : {"b64", "base64", "enc", "value"}) {
    if (ends_with(end, suffix) && word_before_suffix(end - suffix.size())) return true;
  }
  // prod and word characters: every "prod" in the run's last stretch of [A-Za-z0-9_].
  for (size_t t = end; t > run && text[t - 1] != '.' && text[t - 1] != '-'; --t) {
    if (lower(t - 1) == 'p' && t + 3 <= end && ends_with(t + 3, "prod") &&
        word_before_suffix(t - 1)) {
      return true;
    }
  }
  return false;
}

// Whether the value of any match whose key comes right before the sign at `sign` is the
// "[REDACTED" of a placeholder: the separator run takes every ':', '=' and white space after
// the sign, and a value that can start there is taken from there; "[REDACTED" ends at the ']'
// or space after it. Nothing can start a match inside it or at that ']'.
bool placeholder_after(std::string_view text, size_t sign) {
  const size_t r = separator_run_end(text, sign, text.size());
  // Each placeholder is_redacted_at takes goes on with ']' or a space after "[REDACTED".
  return text.substr(r, 9) == "[REDACTED" && is_redacted_at(text, r);
}

// The ':' and '=' of a text in order from a start, a block of 16 bytes at a time: in sign-dense
// text a search call per sign would cost more than the rest of the work there.
class SignCursor {
 public:
  SignCursor(std::string_view text, size_t from) : text_(text), next_(from) {}

  size_t next() {
    while (bits_ == 0) {
      if (next_ + 16 > text_.size()) return next_in_tail();
      const blocks::Block b = blocks::load(text_.data() + next_);
      bits_ = blocks::mask(blocks::eq(b, ':') | blocks::eq(b, '='));
      block_ = next_;
      next_ += 16;
    }
    size_t sign = block_ + static_cast<size_t>(blocks::lowest(bits_));
    bits_ &= bits_ - 1;
    return sign;
  }

 private:
  size_t next_in_tail() {
    for (; next_ < text_.size(); ++next_) {
      if (text_[next_] == ':' || text_[next_] == '=') return next_++;
    }
    return std::string_view::npos;
  }

  std::string_view text_;
  size_t next_;        // the first byte not yet looked at
  size_t block_ = 0;   // where the block of `bits_` starts
  uint32_t bits_ = 0;  // the signs of that block not yet handed out
};

}  // namespace

bool next_secret_name(const Pattern& name_pattern, std::string_view text, size_t pos, Match* m,
                      bool pass_placeholders) {
  // Every match is a key part (a key run holding one of the words, then a suffix whose \d and \w
  // may take non-ASCII characters), an optional backslash and quote, white space (the engine's
  // \s: ASCII \t to \r and space, or non-ASCII) and then its first ':' or '='. So words are
  // looked for only in the stretch that a walk back from each sign takes over those three parts,
  // each as a superset (every non-ASCII byte is taken), instead of in the whole text: a log holds
  // far fewer signs than letters. The stretches before different signs are disjoint and in the
  // signs' order, and each holds the key of every match whose first sign it stands before.
  //
  // A match starts at its key run, or up to two bytes before it (a backslash and a quote). A
  // match that starts inside a run implies one at the run's start (the run pattern takes the
  // bytes between), so one anchored try at the run's start (or at `pos`) settles the whole run.
  static const WordFinder kWords{"pass", "pwd",        "secret",   "token",
                                 "key",  "credential", "signature"};
  auto non_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  auto is_space = [&](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || non_ascii(c); };
  SignCursor signs(text, pos);
  size_t floor = pos;  // a stretch never reaches back past `pos` or the sign before its own
  for (size_t sign = signs.next(); sign != std::string_view::npos; sign = signs.next()) {
    const size_t low = floor;
    floor = sign + 1;
    // Every word is three bytes or more (sign-dense text has many shorter stretches).
    if (sign - low < 3) continue;
    size_t from = sign;
    while (from > low && is_space(text[from - 1])) --from;
    if (from > low && is_quote(text[from - 1])) --from;
    if (from > low && text[from - 1] == '\\') --from;
    while (from > low && (is_key_byte(text[from - 1]) || non_ascii(text[from - 1]))) --from;
    if (sign - from < 3) continue;
    const std::string_view before_sign = text.substr(0, sign);
    while (from < sign) {
      size_t word = kWords.find(before_sign, from);
      if (word == std::string_view::npos) break;
      size_t run = word;
      while (run > pos) {
        size_t n = key_char_before(text, run);
        if (n == 0 || run - n < pos) break;
        run -= n;
      }
      size_t end = word;
      while (size_t n = key_char_at(text, end)) end += n;
      if (may_be_name(text, run, end) && !(pass_placeholders && placeholder_after(text, sign))) {
        // Tries in order of position, so the first hit is the leftmost.
        if (run >= pos + 2 && text[run - 2] == '\\' && is_quote(text[run - 1]) &&
            name_pattern.match_at(text, run - 2, m)) {
          return true;
        }
        if (run >= pos + 1 && (text[run - 1] == '\\' || is_quote(text[run - 1])) &&
            name_pattern.match_at(text, run - 1, m)) {
          return true;
        }
        if (name_pattern.match_at(text, run, m)) return true;
      }
      from = end;
    }
  }
  return false;
}

}  // namespace corvane::log_redaction

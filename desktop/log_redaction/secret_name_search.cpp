#include "corvane/log_redaction/secret_name_search.h"

#include <cstdint>

#include "corvane/log_redaction/byte_blocks.h"
#include "corvane/log_redaction/byte_classes.h"
#include "corvane/log_redaction/prechecks.h"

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

bool next_secret_name(const Pattern& name_pattern, std::string_view text, size_t pos, Match* m) {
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
      size_t end = word;
      while (size_t n = key_char_at(text, end)) end += n;
      from = end;
    }
  }
  return false;
}

}  // namespace corvane::log_redaction

/*
 * Turns UTF-8 bytes into code points and classifies them for the passes that scan log text.
 * decode_at is the base: CharList::assign, decode_before and is_word_boundary all read characters
 * through it, so they agree on where a malformed byte starts and ends. The property tests answer
 * ASCII by plain comparisons and turn to ICU or fixed ranges above it. Apart from CharList, which
 * holds a view of its text, nothing here keeps state between calls.
 */
#include "corvane/log_redaction/unicode.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace corvane::log_redaction {

// The lead byte's high bits choose the length, its low bits start the value, and each continuation
// byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = U+00E9. A bad sequence yields its first byte
// as the character with length 1, so a loop that advances by `len` moves on at every offset inside
// the text.
char32_t decode_at(std::string_view text, size_t off, size_t* len) {
  if (off >= text.size()) {
    *len = 0;
    return 0;
  }
  auto b = static_cast<unsigned char>(text[off]);
  int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as a single byte, which keeps the loop below
  // from reading past the view.
  if (off + n > text.size()) n = 1;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int i = 1; i < n; ++i) {
    auto cb = static_cast<unsigned char>(text[off + i]);
    if ((cb & 0xC0) != 0x80) {
      *len = 1;
      return b;
    }
    cp = (cp << 6) | (cb & 0x3F);
  }
  *len = static_cast<size_t>(n);
  return cp;
}

char32_t decode_before(std::string_view text, size_t off, size_t* len) {
  if (off == 0) {
    *len = 0;
    return 0;
  }
  size_t start = off - 1;
  int back = 0;
  // A character has at most three continuation bytes, so the walk back stops there even in a long
  // run of stray ones.
  while (start > 0 && back < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++back;
  }
  size_t n = 0;
  char32_t c = decode_at(text, start, &n);
  // The character found must end exactly at `off`. For C3 A9 A9 and off 3, the walk reaches C3,
  // whose character ends at 2, so the last byte is returned alone.
  if (start + n != off) {
    *len = 1;
    return static_cast<unsigned char>(text[off - 1]);
  }
  *len = n;
  return c;
}

// An offset at or past the end comes back unchanged.
size_t boundary_at_or_after(std::string_view text, size_t off) {
  while (off < text.size() && (static_cast<unsigned char>(text[off]) & 0xC0) == 0x80) ++off;
  return off;
}

namespace {

bool all_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

}  // namespace

CharList::CharList(std::string_view text) { assign(text); }

void CharList::assign(std::string_view text) {
  length_ = text.size();
  // An empty chars_ is how the accessors recognise the ASCII form, so the old list must go before
  // the early return below. An empty text takes that form too.
  chars_.clear();
  if (all_ascii(text)) {
    ascii_ = text;
    size_ = text.size();
    return;
  }
  ascii_ = {};
  // The byte count bounds the character count, so the loop never reallocates.
  chars_.reserve(text.size());
  size_t off = 0;
  while (off < text.size()) {
    size_t n = 0;
    char32_t c = decode_at(text, off, &n);
    chars_.push_back({c, off});
    off += n;
  }
  size_ = chars_.size();
}

// Binary search over the ascending offsets. An offset inside a character gives the next one: with
// characters at 0 and 2, offset 1 gives index 1. Past the last start the result is size().
size_t CharList::index_at(size_t off) const {
  if (chars_.empty()) return std::min(off, size_);
  size_t lo = 0, hi = chars_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (chars_[mid].off < off) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(char32_t c) {
  // Line breaks such as LF, U+0085 and U+2028 are left out, so a run of blanks stays on its line.
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_edge(char32_t c) { return is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_lower(c) || is_ascii_upper(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_letter(char32_t c) {
  if (c < 0x80) return is_ascii_lower(c) || is_ascii_upper(c);
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c) || c == '_';
  // The joiners are format characters, which the category mask below does not cover.
  if (c == 0x200C || c == 0x200D) return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_decimal_digit(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return is_ascii_upper(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// Both ends of the text count as non-word, so an empty text has no boundary.
bool is_word_boundary(std::string_view text, size_t pos) {
  size_t n = 0;
  bool before = pos > 0 && is_word_char(decode_before(text, pos, &n));
  bool after = pos < text.size() && is_word_char(decode_at(text, pos, &n));
  return before != after;
}

// The result can differ in length from the input (U+0130 takes two bytes, its lower case three),
// so offsets into one do not fit the other.
std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Bytes of multi-byte characters fall outside A to Z, so they pass unchanged and offsets stay
    // valid.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The inverse of decode_at for well-formed characters: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace corvane::log_redaction

#pragma once
// Character-level helpers of the redactor: UTF-8 decoding into a character list and the Unicode
// properties the passes test (White_Space, Alphabetic, word characters, case). Pure functions,
// safe on any thread. Input is assumed to be valid UTF-8; a stray byte decodes as one character.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::log_redaction {

/// One character of a text and the byte offset where it starts.
struct Char {
  char32_t cp;
  size_t off;
};

/// The characters of a text in order; `offset(i)` is the text length for i == size(). An ASCII
/// text (the usual case) is read in place, one byte per character, so that a long line's list
/// costs nothing; other texts keep each character with its offset. The list refers to the text,
/// which must outlive it.
class CharList {
 public:
  explicit CharList(std::string_view text);
  /// The list of `text` instead, keeping the storage of the last non-ASCII text's list (a
  /// character list kept from line to line).
  void assign(std::string_view text);
  size_t size() const { return size_; }
  char32_t operator[](size_t i) const {
    return chars_.empty() ? static_cast<unsigned char>(ascii_[i]) : chars_[i].cp;
  }
  size_t offset(size_t i) const {
    return i >= size_ ? length_ : chars_.empty() ? i : chars_[i].off;
  }
  /// The text's bytes when it is all ASCII (character i is byte i), else nullptr: lets a scan
  /// over the list read bytes without asking at each character which form it has.
  const char* ascii_bytes() const { return chars_.empty() ? ascii_.data() : nullptr; }
  /// Index of the first character starting at or after byte offset `off`.
  size_t index_at(size_t off) const;

 private:
  std::string_view ascii_;   // the text, when it is all ASCII
  std::vector<Char> chars_;  // otherwise (empty for an ASCII text)
  size_t size_ = 0;
  size_t length_;
};

/// Decodes the character at `off`; `len` receives its byte length (0 at the end of the text).
char32_t decode_at(std::string_view text, size_t off, size_t* len);
/// Decodes the character that ends at `off` (0 when off == 0); `len` receives its length.
char32_t decode_before(std::string_view text, size_t off, size_t* len);
/// Byte offset of the next character boundary at or after `off`.
size_t boundary_at_or_after(std::string_view text, size_t off);

bool is_white_space(char32_t c);  // Unicode White_Space
bool is_blank(char32_t c);        // tab or a space separator (Zs)
bool is_edge(char32_t c);         // White_Space or U+001C..U+001F
bool is_alphabetic(char32_t c);   // Unicode Alphabetic
bool is_word_char(char32_t c);    // \w: Alphabetic, marks, Nd, Pc, ZWNJ, ZWJ
bool is_decimal_digit(char32_t c);
bool is_numeric(char32_t c);    // general category Nd, Nl or No
bool is_uppercase(char32_t c);  // Unicode Uppercase property
bool is_ascii_alnum(char32_t c);
bool is_ascii_lower(char32_t c);
bool is_ascii_upper(char32_t c);
bool is_ascii_digit(char32_t c);
/// ASCII letter, or an Alphabetic character at or above U+00AA.
bool is_letter(char32_t c);

/// Unicode word boundary (\b) at byte offset `pos`.
bool is_word_boundary(std::string_view text, size_t pos);

/// Full Unicode lower-casing (root locale).
std::string to_lower_full(std::string_view text);
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
void append_utf8(std::string& out, char32_t c);

}  // namespace corvane::log_redaction

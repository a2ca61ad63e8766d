#pragma once
// UTF-8 checks, decoding and encoding: strict validation (no overlong forms, no surrogates, nothing
// above U+10FFFF), decoding one code point at a time, and the Unicode White_Space property used
// when text is split at white space. Pure; thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::utf8 {

bool is_valid(std::string_view text);

// The code point starting at `pos` and its length in bytes; nullopt when the bytes there are
// not a valid UTF-8 sequence (or `pos` is at the end).
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode_at(std::string_view text, std::size_t pos);

// Unicode White_Space: the ASCII blanks (tab, LF, VT, FF, CR, space), U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// `text` without the Unicode white space at either end; bytes that are not valid UTF-8 are
// never trimmed.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of `c` (one to four bytes; `c` must not exceed U+10FFFF).
void append(std::string& out, char32_t c);

}  // namespace corvane::utf8

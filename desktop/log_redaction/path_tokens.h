#pragma once
// Character-level scanners for path-like tokens and for user names after home-directory prefixes,
// and the two secret-pass steps built on them: `withhold_home_names` and `withhold_tilde_paths`.
// Indexes are positions in a CharList. Pure functions; never fail.

#include <string>
#include <string_view>

#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {

class TextBuffers;

/// An ASCII character (below 0x80) a path token may hold; in a `list`, ',' and ';' end the token.
constexpr bool is_ascii_path_char(char32_t c, bool list) {
  switch (c) {
    case 0x09:  // ASCII white space: tab, line feed, vertical tab, form feed, carriage return
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case ' ':
    case 0x1B:
    case '"':
    case '\'':
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '`':
      return false;
    case ',':
    case ';':
      return !list;
    default:
      return true;
  }
}

/// A character a path token may hold; in a `list`, ',' and ';' end the token. Inline: the token
/// scans ask it of every character of every line.
inline bool is_path_char(char32_t c, bool list) {
  if (c >= 0x80) return !is_white_space(c) && c != 0x2019;
  return is_ascii_path_char(c, list);
}

bool is_word_apostrophe(const CharList& chars, size_t index, bool line_end);

struct TokenScan {
  size_t end;            // exclusive; equals the start when no token begins there
  bool took_bracket;     // an opening bracket without partner joined the token
  size_t bracket_index;  // the last such bracket
};
TokenScan scan_token(const CharList& chars, size_t start, bool list);

/// End of the name segment at `start`, or `start` when there is none.
size_t name_segment_end(const CharList& chars, size_t start);

struct Match;
/// The home-path pattern's leftmost match at or after `pos` ("/Users/", "/home/", or a drive
/// letter, ':', one or two backslashes, "Users" in any case, one or two backslashes), as the
/// engine gives it, found without the engine.
bool next_home_path(std::string_view text, size_t pos, Match* m);

enum class HomeNameMode { kSeveralWords, kOneWord };
/// `buffers`, when given, gives the output's storage.
std::string withhold_home_names(std::string_view text, HomeNameMode mode,
                                TextBuffers* buffers = nullptr);
std::string withhold_tilde_paths(std::string_view text, TextBuffers* buffers = nullptr);

}  // namespace corvane::log_redaction

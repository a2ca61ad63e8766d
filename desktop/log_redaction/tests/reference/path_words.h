#pragma once
// Word tests shared by the path and storage-address passes: file extensions, well-known
// extensions, words that begin a new item, short blank gaps, names that go on after a path, and
// short bracket groups. Pure functions.

#include <string_view>

#include "unicode.h"

namespace corvane::log_redaction::reference {

struct ExtensionTest {
  bool yes;
  size_t kept_length;  // the word's length without trailing punctuation (also '}')
};

ExtensionTest has_file_extension(std::string_view word);
bool has_known_extension(std::string_view word);
bool starts_new_item(std::string_view word);
bool is_short_blank_gap(std::string_view gap);
/// Whether the text at byte `pos` of `line` continues a file or folder name.
bool continues_with_name(std::string_view line, size_t pos, bool allow_lower);

struct BracketGroup {
  size_t length;  // in characters, 0 when none opens at the index
  bool too_deep;
};
BracketGroup bracket_group_length(const CharList& chars, size_t index);

bool is_separator(char32_t c);
bool is_trailing_punctuation(char32_t c);
bool is_absolute_path(std::string_view path);

}  // namespace corvane::log_redaction::reference

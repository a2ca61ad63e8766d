#pragma once
// Cheap byte searches that tell when a pass cannot match, so the pipeline can skip it. Each test
// is a necessary condition for a match of the pass's pattern: false means the pass would change
// nothing. Case-insensitive tests also accept the two non-ASCII letters the pattern engine
// folds onto ASCII ones (U+212A KELVIN SIGN for k, U+017F LONG S for s).

#include <array>
#include <bitset>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/log_redaction/byte_blocks.h"

namespace corvane::log_redaction {

/// Whether `text` holds one of `words` (ASCII, lower case) in any letter case.
bool contains_any_ci(std::string_view text, std::initializer_list<std::string_view> words);
/// Where the first of `words` (as for contains_any_ci) starts at or after byte `from`, or npos.
size_t find_any_ci(std::string_view text, std::initializer_list<std::string_view> words,
                   size_t from = 0);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> literals);
/// `find_any_ci` for a fixed list of words of two letters or more (fewer is a programming error),
/// with its tables built once: each byte pair is tested against the words' first two letters with
/// one lookup.
class WordFinder {
 public:
  explicit WordFinder(std::initializer_list<std::string_view> words);
  size_t find(std::string_view text, size_t from = 0) const;

 private:
  // Up to three leading letters of a word, each with bit 0x20 set in every byte: a text byte
  // with that bit set equal to it is the letter in either case (or, for a few other bytes, a
  // candidate the full try rejects).
  struct Lead {
    int size;
    blocks::Block letter[3];
  };
  std::vector<std::string> words_;
  std::vector<Lead> leads_;                  // the words' distinct leading letters
  std::vector<blocks::Block> folded_leads_;  // lead bytes of folded letters among them, as above
  std::array<bool, 256> firsts_{};           // first letters, either case, and folded lead bytes
  std::bitset<65536> pairs_;                 // (first byte << 8 | second byte), either case
  std::array<bool, 256> folded_{};           // lead bytes of the folded letters
};

/// Whether `text` holds `literal`: one fast pass, where std::string::find calls memchr for
/// every occurrence of the literal's first byte.
bool holds(std::string_view text, std::string_view literal);
/// Where `literal` first starts in `text` at or after `from`, or npos: its first and last bytes
/// are compared a block of starts at a time and a start is tried in full only where both
/// match, so it keeps its speed where the literal's bytes are frequent (unlike memmem, or
/// std::string_view::find with a memchr call for every first byte).
size_t find_literal(std::string_view text, std::string_view literal, size_t from = 0);
/// The first byte of `text` at or after `from` that is one of `bytes`, or npos. One pass over the
/// text, where std::string_view::find_first_of calls memchr for every byte.
size_t find_byte_of(std::string_view text, std::string_view bytes, size_t from = 0);

/// A vertical tab, form feed, U+001C to U+001F, U+2028 or U+2029.
bool may_hold_break(std::string_view text);
/// ESC (0x1B) or the bytes of a C1 control (U+0080 to U+009F), on any bytes.
bool may_hold_control(std::string_view text);
/// A run of 15 or more of [A-Za-z0-9_.=-] holding one of the vendor token prefixes (every
/// vendor token is such a run: its prefix and at least 10 more characters).
bool may_hold_vendor_token(std::string_view text);
/// "Basic" or "basic", then one or more bytes that are white space or not ASCII, then 8 or more
/// of [A-Za-z0-9+/]: what every Basic credential holds (its white space, Unicode, is all of
/// such bytes, and none of its credential bytes is one).
bool may_hold_basic_credentials(std::string_view text);
/// '?' or '&', then "sig=" or "code=" in any case.
bool may_hold_signed_query(std::string_view text);
/// One of the schemes mailto, data, tel, sms, blob or javascript, in any case, before a ':'.
bool may_hold_hostless_url(std::string_view text);
/// Where the scheme mailto, data, tel, sms, blob or javascript (in any case) that ends right
/// before the ':' at byte `colon` starts, or npos. No two of them end alike, so there is at most
/// one.
size_t hostless_scheme_start(std::string_view text, size_t colon);
/// The first ':' at or after `from` that follows a scheme's last letter (o, a, l, s, b or t in
/// either case, or the last byte of the folded s): the only ones hostless_scheme_start can
/// answer for. Or npos.
size_t next_scheme_colon(std::string_view text, size_t from);
/// The first ':' at or after `from` that a '/' or '\\' follows, or npos.
size_t next_colon_separator(std::string_view text, size_t from);

}  // namespace corvane::log_redaction

/*
 * Replaces the values of secret-named keys in a text with [REDACTED], keeping the key and the
 * value's quotes or braces. Two scans run in order: key_pass finds keys, classifies them with
 * is_secret_key and then looks at what follows; name_pass runs one combined key-and-value pattern
 * over the first scan's output. Both ask should_redact_value whether a value may stay and
 * place_value what to write and where copying resumes. Each scan keeps `last_end`, the input
 * position up to which output has been produced, and a match starting before it is skipped.
 * Positions are byte offsets into the text that scan was given.
 */
#include "secret_assignments.h"

#include <algorithm>
#include <array>

#include "credential_headers.h"
#include "patterns.h"
#include "unicode.h"

namespace corvane::log_redaction::reference {
namespace {

// Words that mark a figure about tokens or credentials, not the secret itself. is_secret_key
// compares them with whole words, while names_token also tests them as prefixes and suffixes
// around "token", so a short entry such as "len" reaches further than it seems.
constexpr std::array<std::string_view, 27> kCountWords = {
    "count",     "counts",     "num",    "number", "max",    "min",      "total",
    "totals",    "usage",      "used",   "limit",  "limits", "budget",   "estimate",
    "estimated", "cost",       "length", "len",    "size",   "rate",     "remaining",
    "prompt",    "completion", "input",  "output", "cached", "reasoning"};
// Matched against whole words of a key, so "sid" makes `user_sid` a secret but not `inside`. A
// word added here also needs a matching piece in may_name_secret, or the early filter drops the
// key first.
constexpr std::array<std::string_view, 12> kCredentialWords = {
    "sid",    "sig",     "pin",     "otp",       "auth",      "bearer",
    "cookie", "cookies", "session", "sessionid", "setcookie", "authorization"};
// Values that may merely introduce the real credential; after a colon, assignment_value_end then
// takes in the next word as well.
constexpr std::array<std::string_view, 6> kSchemeWords = {"key",    "basic",  "token",
                                                          "apikey", "digest", "negotiate"};
// Lower-case words that show a message follows the key, not a value. They are used both for the
// value itself and for the word after a scheme word.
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
// Compared with the whole lower-cased value, parentheses included.
constexpr std::array<std::string_view, 5> kUnsetMarkers = {"(none)", "(unset)", "(empty)",
                                                           "(not set)", "(missing)"};
// Compared exactly, case included. Without this list is_secret_key would accept both, since their
// joined form contains "signature" and is longer than that word.
constexpr std::array<std::string_view, 2> kExemptKeys = {"signature_shape",
                                                         "family_signature_shape"};

// Declared early because key_pass uses it before its definition further down; both declarations
// sit in the unnamed namespace and name the same function.
bool may_name_secret(std::string_view key);

// Exact, case-sensitive lookup, so callers lower the word first where case should not matter.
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

// Characters that can belong to a key. A match directly after one of them started in the middle of
// a longer name.
bool is_key_tail_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// Percent-encoded slashes count too, in either hex case, so `a%2Fb` is handled like `a/b`.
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
  // Holds the closers still expected, innermost last. For `{"a":"}"}` the brace inside the quotes
  // is ignored, the last one empties the stack, and the result is 9, one past the end.
  std::vector<char> stack;
  char quote = 0;
  size_t count = 0;
  size_t i = start;
  while (i < text.size()) {
    // Bounds the work on huge values: after 65536 steps the rest of the text counts as part of the
    // value.
    if (++count > 65536) return text.size();
    size_t n = 0;
    char32_t c = decode_at(text, i, &n);
    if (quote != 0) {
      // An escaped character is consumed together with its backslash, so `\"` does not close the
      // quote.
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
        // A quoted string may not span lines; the caller then falls back to the end of the line
        // where the value opened.
        return std::string_view::npos;
      }
    } else if (c == '"' || c == '\'') {
      quote = static_cast<char>(c);
    } else if (c == '[') {
      stack.push_back(']');
    } else if (c == '{') {
      stack.push_back('}');
    } else if (c == ']' || c == '}') {
      // A closer of the wrong kind, as in `[1}`, means the nesting cannot be relied on, so no end
      // is reported.
      if (stack.empty() || stack.back() != static_cast<char>(c)) return std::string_view::npos;
      stack.pop_back();
      if (stack.empty()) return i + n;
    }
    i += n;
  }
  return std::string_view::npos;
}

// Replacement text for one value, and the input offset where copying resumes after it.
struct Placed {
  std::string text;
  size_t last_end;
};

// Step 5 of the key pass, shared by the name pass.
Placed place_value(ValueEndScanner& value_ends, std::string_view text, std::string_view key_text,
                   std::string_view value, size_t value_start) {
  // A wrapped value ends at its own closing mark. Empty quotes with text stuck to them, as in
  // `""abc`, are not treated as wrapped, because stopping after the quotes would leave `abc` in
  // the output.
  size_t vend = value_start + value.size();
  if (is_wrapped(value) && !is_glued_empty_quotes(text, value, vend)) {
    return {wrapped_placeholder(value), vend};
  }
  // Takes the further of two ends, so a tail glued to an existing marker is dropped along with the
  // value.
  return {"[REDACTED]", std::max(assignment_value_end(value_ends, text, key_text, value, vend),
                                 skip_redacted_run(text, value_start))};
}

// Works key first: a cheap bounds search, then the may_name_secret filter, then a second search
// for the groups, and finally the value. Skipped matches need no copying, because the text since
// `last_end` is appended at the next replacement or at the end.
std::string key_pass(std::string_view text, bool slash_guard) {
  const Pattern& key_re = redaction_pattern(kAssignmentKey);
  const Pattern& value_re = redaction_pattern(kAssignmentValue);
  Match m;
  if (!key_re.find(text, 0, &m)) return std::string(text);
  std::string out;
  // Bound to this text and shared by the whole pass; it must not be used with another string.
  ValueEndScanner value_ends(text);
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= text.size() && key_re.find_bounds(text, pos, &m)) {
    // An empty match advances by one so the loop cannot stall. `pos` is set before the checks
    // below, so each `continue` still makes progress.
    pos = m.end > m.start ? m.end : m.end + 1;
    // Lies inside a value that has already been replaced; handling it would copy part of that
    // value back out.
    if (m.start < last_end) continue;
    char before = m.start > 0 ? text[m.start - 1] : '\0';
    if (m.start > 0 && is_key_tail_char(before)) continue;
    // The key lies inside the matched text, so a match that cannot name a secret is passed over
    // before its groups are worked out.
    if (!may_name_secret(m.group(0))) continue;
    // Repeats the search from the same start to fill the groups, which the bounds search does not
    // provide for use here.
    if (!key_re.find(text, m.start, &m)) break;
    std::string_view key = m.has(1) ? m.group(1) : m.has(2) ? m.group(2) : m.group(3);
    if (in(kExemptKeys, key) || !is_secret_key(key)) continue;
    if (slash_guard && m.start > 0 && (before == '/' || before == '\\')) continue;
    std::string_view key_text = m.group(0);
    size_t value_start = m.end;
    Match vm;
    bool has_value = value_re.find(text.substr(value_start), 0, &vm);
    // An object or list is replaced as a whole. The marker itself starts with '[', so it is
    // excluded here and later left alone by should_redact_value.
    if (value_start < text.size() && (text[value_start] == '{' || text[value_start] == '[') &&
        !is_redacted_at(text, value_start)) {
      out.append(text.substr(last_end, m.start - last_end));
      out.append(key_text);
      out.append(text[value_start] == '{' ? "{[REDACTED]}" : "[REDACTED]");
      size_t end = bracket_value_end(text, value_start);
      if (end == std::string_view::npos) {
        // Unclosed or badly nested brackets: withhold the rest of the line, or of the text when no
        // line feed follows.
        end = text.find('\n', value_start);
        if (end == std::string_view::npos) end = text.size();
      }
      // The furthest candidate wins, so that text glued on after the closing bracket is covered
      // when the value pattern reaches beyond it.
      end = std::max(end, skip_redacted_run(text, value_start));
      if (has_value) {
        std::string_view value = text.substr(value_start, vm.group(1).size());
        end = std::max(end, assignment_value_end(value_ends, text, key_text, value,
                                                 value_start + value.size()));
      }
      last_end = end;
      continue;
    }
    if (!has_value) continue;
    // Only the length of group 1 is used, which relies on that group beginning exactly at
    // `value_start`.
    std::string_view value = text.substr(value_start, vm.group(1).size());
    if (starts_with_os_error_text(text.substr(value_start)) ||
        !should_redact_value(text, key_text, value, value_start + value.size())) {
      continue;
    }
    out.append(text.substr(last_end, m.start - last_end));
    out.append(key_text);
    Placed p = place_value(value_ends, text, key_text, value, value_start);
    out.append(p.text);
    last_end = p.last_end;
  }
  // The clamp matters because substr throws when its start is past the end of the text.
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

// Takes key and value from a single match, with the value ending where the match ends. The output
// of key_pass is its input, so offsets and the value scanner are built afresh.
std::string name_pass(std::string_view text, bool slash_guard) {
  const Pattern& re = redaction_pattern(kSecretAssignment);
  Match m;
  if (!re.find(text, 0, &m)) return std::string(text);
  std::string out;
  ValueEndScanner value_ends(text);
  size_t last_end = 0;
  size_t pos = 0;
  while (pos <= text.size() && re.find(text, pos, &m)) {
    pos = m.end > m.start ? m.end : m.end + 1;
    if (m.start < last_end) continue;
    std::string_view key_text = m.group(1);
    std::string_view value = m.group(2);
    size_t value_start = m.group_start(2);
    if (starts_with_os_error_text(text.substr(value_start)) ||
        !should_redact_value(text, key_text, value, m.end)) {
      continue;
    }
    if (slash_guard && m.start > 0) {
      char before = text[m.start - 1];
      if (before == '/' || before == '\\') continue;
      // The match may itself begin with a backslash. In `dir\token=x` the character before it is
      // part of a name, so this is a path segment; in `{\"token\":` it is a brace, and the scan
      // goes on.
      if (text[m.start] == '\\' && is_key_tail_char(before)) continue;
    }
    out.append(text.substr(last_end, m.start - last_end));
    out.append(key_text);
    Placed p = place_value(value_ends, text, key_text, value, value_start);
    out.append(p.text);
    last_end = p.last_end;
  }
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

}  // namespace

// Upper-case letters act as separators just like punctuation, so callers must pass lower-cased
// text. For example `api_key-2` gives "api", "key" and "2".
std::vector<std::string> key_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Splits camel case with underscores and then lowers it: `sessionID` becomes `session_id`, and
// `APIKey` becomes `api_key`, because the K follows a capital and precedes a small letter.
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

// Tests each occurrence of "token" until one qualifies. `accesstoken` does; `tokens`, `tokenizer`,
// `tokencount` and `maxtoken` do not, since they point to quantities or text processing.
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
// A filter that may let too much through but must not reject a key that is_secret_key would
// accept. It also receives whole matches with quotes and separators, which joining removes:
// `api_key: ` becomes "apikey" and hits "key".
bool may_name_secret(std::string_view key) {
  std::string joined;
  for (char c : key) {
    // Lower-casing can turn a non-ASCII character into an ASCII letter, as the Kelvin sign becomes
    // k, so such keys go on to the full test.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) joined.push_back(l);
  }
  static constexpr std::string_view kPieces[] = {
      "key",        "password",  "passwd", "pwd",    "passphrase", "secret",
      "credential", "signature", "token",  "sid",    "sig",        "pin",
      "otp",        "auth",      "bearer", "cookie", "session"};
  for (auto piece : kPieces) {
    if (joined.find(piece) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

// The order of the tests decides the result. Pattern and signature checks on the joined key come
// first, then a count word rejects, and then credential words and "token" accept. So `auth` is a
// secret, while `input_token` gets past neither the count test nor, through it, the token test.
bool is_secret_key(std::string_view key) {
  if (!may_name_secret(key)) return false;
  std::string lower = to_lower_full(key);
  std::vector<std::string> words = key_words(lower);
  std::string joined;
  for (const auto& w : words) joined += w;
  // Adds the camel-case pieces to the plain ones: `userSid` gives "usersid" from the first split
  // and "user" and "sid" from this one, and it is "sid" that matches.
  for (auto& w : key_words(snake_key(key))) words.push_back(std::move(w));
  if (redaction_pattern(kSecretKeyWord).search(joined)) return true;
  // The bare word `signature` is not treated as a secret, but a longer key such as
  // `request_signature` is.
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
    // Reached when "token" appears only across a word boundary, as in `to-ken`, where neither word
    // contains it.
    if (!word_has) return names_token(joined);
  }
  return false;
}

// Ignores ASCII case and needs a word boundary after the error text, so a value that merely begins
// with the same letters and runs on is not taken for a system error.
bool starts_with_os_error_text(std::string_view text) {
  for (const auto& t : os_error_texts()) {
    if (text.size() < t.size() || !iequals_ascii(text.substr(0, t.size()), t)) continue;
    if (text.size() == t.size()) return true;
    size_t n = 0;
    char32_t c = decode_at(text, t.size(), &n);
    if (!(is_alphabetic(c) || is_numeric(c) || c == '_')) return true;
  }
  return false;
}

// `value` must be the slice of `text` that ends at `vend`, since its start is computed back from
// there. Returning false leaves the value as it stands.
bool should_redact_value(std::string_view text, std::string_view key_text, std::string_view value,
                         size_t vend) {
  size_t value_start = vend - value.size();
  // Keeps name_pass from rewriting what key_pass has already replaced.
  if (is_redacted_at(text, value_start)) return false;
  if (!key_text.empty() && key_text.back() == ':' && vend < text.size() && text[vend] == ']' &&
      location_pattern().search(value)) {
    return false;
  }
  std::string_view trimmed = value;
  while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '"')) {
    trimmed.remove_suffix(1);
  }
  // A flag such as `has_token=true` tells whether a secret exists, not what it is. Quotes and
  // backslashes before the key are ignored, so `"has_token": true` is kept too; `token=true` gets
  // no such exception.
  if (trimmed == "True" || trimmed == "true" || trimmed == "False" || trimmed == "false") {
    std::string_view k = key_text;
    while (!k.empty() && (k[0] == '"' || k[0] == '\'' || k[0] == '\\')) k.remove_prefix(1);
    if (k.substr(0, 4) == "has_") return false;
  }
  if (in(kUnsetMarkers, ascii_lower(value))) return false;
  // The colon and blank suggest a sentence: `token: expired` stays readable, while `token=expired`
  // is replaced.
  if (key_text.size() >= 2 && key_text.substr(key_text.size() - 2) == ": " &&
      in(kProseWords, to_lower_full(value))) {
    return false;
  }
  return true;
}

// The escaped form needs four characters so that the opening and closing `\"` cannot be the same
// pair; a lone quote character is rejected by the size check for the same reason.
bool is_wrapped(std::string_view v) {
  if (v.size() >= 4 && v.substr(0, 2) == "\\\"" && v.substr(v.size() - 2) == "\\\"") return true;
  if (v.size() < 2) return false;
  if ((v[0] == '"' || v[0] == '\'') && v.back() == v[0]) return true;
  return v[0] == '{' && v.back() == '}';
}

// True when a value of just two quote marks is directly followed by something other than an edge,
// a closing bracket or a list separator. At the end of the text the quotes really are an empty
// value.
bool is_glued_empty_quotes(std::string_view text, std::string_view value, size_t vend) {
  if (value != "\"\"" && value != "''" && value != "\\\"\\\"") return false;
  if (vend >= text.size()) return false;
  size_t n = 0;
  char32_t c = decode_at(text, vend, &n);
  if (is_edge(c)) return false;
  return !(c == '&' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}');
}

// Keeps the escaping level, so `\"abc\"` inside a JSON string becomes `\"[REDACTED]\"` and the
// outer string still parses.
std::string wrapped_placeholder(std::string_view v) {
  if (v.substr(0, 2) == "\\\"") return "\\\"[REDACTED]\\\"";
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    return std::string(1, v[0]) + "[REDACTED]" + std::string(1, v[0]);
  }
  if (!v.empty() && v[0] == '{') return "{[REDACTED]}";
  return "[REDACTED]";
}

// Convenience form that builds a scanner for one call; the passes share one scanner across their
// matches instead.
size_t assignment_value_end(std::string_view text, std::string_view key_text,
                            std::string_view value, size_t vend) {
  ValueEndScanner scanner(text);
  return assignment_value_end(scanner, text, key_text, value, vend);
}

// Extends the end of a value according to the separator. Anything but a single colon goes to the
// scanner; after a colon the value stops at `vend`, unless it has a slash, has no letters or
// digits, or is a scheme word followed by a credential.
size_t assignment_value_end(ValueEndScanner& value_ends, std::string_view text,
                            std::string_view key_text, std::string_view value, size_t vend) {
  std::string seps;
  for (size_t i = key_text.size(); i > 0; --i) {
    char c = key_text[i - 1];
    if (c == ':' || c == '=') {
      // The walk runs backwards, so inserting at the front keeps the written order: `key := `
      // yields ":=".
      seps.insert(seps.begin(), c);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      continue;
    } else if ((static_cast<unsigned char>(c) & 0x80) != 0) {
      // A multi-byte white space character; walk back over its bytes.
      size_t n = 0;
      char32_t w = decode_before(key_text, i, &n);
      if (!is_white_space(w)) break;
      // The loop's own decrement takes the remaining byte: a three-byte blank moves back two here
      // and one there.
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
  // With `auth: Basic dXNl, x` the value "Basic" ends at 11, the next word runs from 12 to 16, and
  // 16 is returned, so both words are replaced.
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
  // In `auth: token missing` the second word is prose, so it stays in the line.
  if (word.empty() || in(kProseWords, to_lower_full(word))) return vend;
  return holds_slash_like(word) ? value_ends.at(w) : w;
}

// Returns `pos` unchanged when no marker starts there; otherwise passes the marker and whatever is
// glued to it. For `[REDACTED]abc` at 0 that is 13 when the text ends there. `pos` may equal the
// text size but not exceed it, or substr throws.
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

// The second pass must read the first one's result, not the original text, or the replacements
// already made would be lost.
std::string redact_secret_assignments(std::string_view text, bool slash_guard) {
  std::string keyed = key_pass(text, slash_guard);
  return name_pass(keyed, slash_guard);
}

}  // namespace corvane::log_redaction::reference

/*
 * Replaces credential values by a placeholder in two passes: header values first, then the tokens
 * after bearer in the first pass's result. A word test in front lets a text without header words
 * go without a copy. Both passes build their output from left to right, copying the stretches
 * between matches and moving a cursor past what they replaced. The bearer pass steps over
 * placeholders that already stand in the text, and it widens a token that looks like a path
 * through ValueEndScanner, which keeps a view of the text and so must not outlive it.
 */
#include "corvane/log_redaction/credential_headers.h"

#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/replace.h"
#include "corvane/log_redaction/text_buffers.h"
#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kControl = "[withheld: control sequence]";

bool holds_slash_like(std::string_view token) {
  return token.find('/') != std::string_view::npos || token.find('\\') != std::string_view::npos ||
         token.find("%2F") != std::string_view::npos || token.find("%2f") != std::string_view::npos;
}

size_t line_end(std::string_view text, size_t pos) {
  size_t e = find_byte_of(text, "\r\n", pos);
  return e == std::string_view::npos ? text.size() : e;
}

// A cookie's value holds quoted parts and attributes: it ends only at the end of the line, or,
// when the header itself is a quoted JSON value, at the quote that closes it.
size_t cookie_value_end(std::string_view text, const Match& m) {
  std::string_view sep = m.group(2);
  size_t start = m.group_end(2);
  size_t eol = line_end(text, start);
  char quote = 0;
  bool escaped_quote = false;
  if (!sep.empty() && (sep.back() == '"' || sep.back() == '\'')) {
    quote = sep.back();
    escaped_quote = sep.size() >= 2 && sep[sep.size() - 2] == '\\';
  }
  if (quote == 0) return eol;
  bool inner_escape = false;  // in an escaped JSON text, "\\" is one backslash of the inner text
  // Escaped JSON is read in pairs that begin with a backslash. In `a\\\"b\"` the pair `\\` sets
  // inner_escape, so the `\"` after it belongs to the cookie and the last `\"` ends it. The index
  // returned is that of the backslash, which leaves the closing pair in the text.
  for (size_t i = start; i < eol; ++i) {
    if (escaped_quote) {
      if (text[i] != '\\' || i + 1 >= eol) {
        inner_escape = false;
        continue;
      }
      char next = text[i + 1];
      if (next == quote && !inner_escape) return i;
      inner_escape = next == '\\' ? !inner_escape : false;
      ++i;
    } else {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == quote) {
        return i;
      }
    }
  }
  return eol;
}

std::string redact_headers(std::string_view text, TextBuffers* buffers) {
  Match m;
  std::string out = take_text(buffers, text.size());
  if (!redaction_pattern(kCredentialHeader).find(text, 0, &m)) {
    out.assign(text);
    return out;
  }
  size_t copied = 0;
  size_t pos = 0;
  while (redaction_pattern(kCredentialHeader).find(text, pos, &m)) {
    out.append(text.substr(copied, m.start - copied));
    out.append(m.group(1)).append(m.group(2)).append(kRedacted);
    size_t end = m.end;
    std::string lower = ascii_lower(m.group(1));
    // A cookie match is stretched to the whole value and never shortened. Both cursors then move
    // to that end, so the attributes are neither copied nor searched again.
    if (lower == "cookie" || lower == "set-cookie") end = std::max(end, cookie_value_end(text, m));
    copied = end;
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

bool is_token_stop(char32_t c) {
  return is_white_space(c) || c == '&' || c == ')' || c == ',' || c == ';' || c == ']' || c == '}';
}

}  // namespace

bool ends_value(std::string_view rest) {
  if (rest.empty()) return true;
  size_t n = 0;
  char32_t c = decode_at(rest, 0, &n);
  if (is_white_space(c)) return true;
  switch (c) {
    case '"':
    case '&':
    case '\'':
    case ')':
    case ',':
    case ';':
    case '\\':
    case ']':
    case '}':
      return true;
    // A dot or colon ends the value only as punctuation: at the very end or before white space it
    // does, while the dot in `.com` does not.
    case '.':
    case ':': {
      if (rest.size() == 1) return true;
      size_t m = 0;
      return is_white_space(decode_at(rest, 1, &m));
    }
    default:
      return false;
  }
}

bool is_redacted_at(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == '"' || text[pos] == '\'' || text[pos] == '\\')) ++pos;
  std::string_view rest = text.substr(pos);
  for (std::string_view p : {std::string_view("[REDACTED]"), std::string_view("[REDACTED EMAIL]"),
                             std::string_view("[REDACTED PRIVATE KEY]")}) {
    // No placeholder in the list is a prefix of another, so the first that fits decides:
    // `[REDACTED]abc` does not count as redacted.
    if (rest.substr(0, p.size()) == p) return ends_value(rest.substr(p.size()));
  }
  if (rest.substr(0, kControl.size()) == kControl) {
    std::string_view after = rest.substr(kControl.size());
    return after.empty() || after[0] == '\r' || after[0] == '\n';
  }
  return false;
}

size_t ValueEndScanner::at(size_t pos) {
  // The remembered line end holds from line_from_ up to the line feed itself; a position before or
  // beyond that searches anew.
  if (line_from_ == kNone || pos < line_from_ || pos > line_end_) {
    size_t lf = text_.find('\n', pos);
    line_end_ = lf == kNone ? text_.size() : lf;
    line_from_ = pos;
  }
  size_t end = line_end_;
  // A remembered hit stays the next one until `pos` passes it, and a remembered miss holds for
  // every later position.
  if (control_from_ == kNone || pos < control_from_ || (control_ != kNone && control_ < pos)) {
    control_ = text_.find(kControl, pos);
    control_from_ = pos;
  }
  // The search above is not bound to the line, so a placeholder on a later line must be ignored
  // here.
  if (control_ != kNone && control_ + kControl.size() <= end) end = control_;
  size_t field;
  // The field end depends on where its region closed, so it is reused only while `end` is the same
  // and the hit does not lie behind `pos`.
  if (field_from_ != kNone && field_region_end_ == end && pos >= field_from_ &&
      (field_ == kNone || field_ >= pos)) {
    field = field_;
  } else {
    Match m;
    field = value_or_colon_end_pattern().find(text_.substr(pos, end - pos), 0, &m) ? pos + m.start
                                                                                   : kNone;
    field_from_ = pos;
    field_region_end_ = end;
    field_ = field;
  }
  if (field != kNone) end = field;
  // A glued field begins with one of ",;&": without them the engine is not asked.
  const std::string_view rest = text_.substr(pos, end - pos);
  if (rest.find_first_of(",;&") == std::string_view::npos) return end;
  Match m;
  if (glued_field_pattern().find(rest, 0, &m)) end = pos + m.start;
  return end;
}

size_t value_end(std::string_view text, size_t pos) { return ValueEndScanner(text).at(pos); }

std::string redact_credential_headers(std::string_view input) {
  std::optional<std::string> out = maybe_redact_credential_headers(input);
  return out ? std::move(*out) : std::string(input);
}

std::optional<std::string> maybe_redact_credential_headers(std::string_view input) {
  return maybe_redact_credential_headers(input, nullptr);
}

std::optional<std::string> maybe_redact_credential_headers(std::string_view input,
                                                           TextBuffers* buffers) {
  static const WordFinder kHeaderWords{"authorization", "cookie", "x-api-key", "bearer"};
  if (kHeaderWords.find(input) == std::string_view::npos) return std::nullopt;
  std::string text = redact_headers(input, buffers);
  const Pattern& bearer = redaction_pattern(kBearer);
  Match m;
  if (!bearer.find(text, 0, &m)) return text;
  std::string out = take_text(buffers, text.size());
  ValueEndScanner value_ends(text);
  size_t last_end = 0;
  size_t pos = 0;
  while (bearer.find(text, pos, &m)) {
    pos = m.end;
    // A widened value may run over a later bearer, whose match then starts inside text that is
    // already replaced.
    if (m.start < last_end) continue;
    size_t token_start = m.group_end(2);
    if (is_redacted_at(text, token_start)) continue;
    size_t token_end = token_start;
    while (token_end < text.size()) {
      size_t n = 0;
      char32_t c = decode_at(text, token_end, &n);
      if (is_token_stop(c)) break;
      token_end += n;
    }
    std::string_view token = std::string_view(text).substr(token_start, token_end - token_start);
    // Quotes are not token stops, so a lone quote can come back as the token. It and an empty
    // token hold no value, and since last_end stays put their text is copied unchanged later.
    if (token.empty() || token == "\"" || token == "'") continue;
    out.append(std::string_view(text).substr(last_end, m.start - last_end));
    out.append(m.group(1)).append(" ").append(kRedacted);
    // A token with a slash may be part of a path that holds blanks, so its end is taken from the
    // value rules and not from the first token stop.
    last_end = holds_slash_like(token) ? value_ends.at(token_start) : token_end;
  }
  out.append(std::string_view(text).substr(last_end));
  // `text` may be given away only after the tail is copied, since the match and value_ends still
  // view it.
  give_text(buffers, std::move(text));
  return out;
}

}  // namespace corvane::log_redaction

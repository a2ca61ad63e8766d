#include "corvane/log_redaction/url_continuations.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "corvane/log_redaction/byte_classes.h"
#include "corvane/log_redaction/path_words.h"
#include "corvane/log_redaction/patterns.h"
#include "corvane/log_redaction/prechecks.h"
#include "corvane/log_redaction/text_buffers.h"
#include "corvane/log_redaction/unicode.h"
#include "corvane/log_redaction/url_passes.h"

namespace corvane::log_redaction {
namespace {

constexpr std::array<std::string_view, 23> kServiceSchemes = {
    "ws",     "wss",   "tcp",     "udp",     "ssh",         "git",      "http",      "https",
    "grpc",   "grpcs", "unix",    "amqp",    "amqps",       "mysql",    "mssql",     "redis",
    "rediss", "kafka", "mariadb", "mongodb", "mongodb+srv", "postgres", "postgresql"};

constexpr std::string_view kPathWithheld = "/[path withheld]";

size_t next_line_feed(std::string_view text, size_t from) {
  size_t e = text.find('\n', from);
  return e == std::string_view::npos ? text.size() : e;
}

bool is_separator_char(char c) {
  return c == '/' || c == '?' || c == '#' || c == '&' || c == ';' || c == '\\';
}

bool is_scheme_byte(char c) { return is_key_byte(c) || c == '+'; }
bool is_letter_or_underscore(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// End of the scheme run [A-Za-z_][A-Za-z0-9_+.-]* at `start` that `sep` follows within `end`, or
// npos. A match of either address pattern that starts with such a run took the scheme
// alternative, whose first group is that run: the other alternatives begin with '<' or a blank.
size_t scheme_end(std::string_view text, size_t start, size_t end, std::string_view sep) {
  if (start >= end || !is_letter_or_underscore(text[start])) return std::string_view::npos;
  size_t i = start + 1;
  while (i < end && is_scheme_byte(text[i])) ++i;
  if (text.substr(i, end - i).substr(0, sep.size()) != sep) return std::string_view::npos;
  return i;
}

// The end of the scheme when the storage address match [start, end) is exactly a scheme run,
// "://", a host of plain printable ASCII without '/' and "/[path withheld]", else npos. The
// pattern's first alternative takes such a match whole, in the full text as in any text that
// holds it (its host cannot take the '/' that starts "/[path withheld]"), so its first group is
// the scheme run and its second group is unset, known without the engine's group search.
size_t plain_address_scheme_end(std::string_view text, size_t start, size_t end) {
  size_t s = scheme_end(text, start, end, "://");
  if (s == std::string_view::npos) return s;
  std::string_view rest = text.substr(s + 3, end - s - 3);
  if (rest.size() < kPathWithheld.size() ||
      rest.substr(rest.size() - kPathWithheld.size()) != kPathWithheld) {
    return std::string_view::npos;
  }
  for (char c : rest.substr(0, rest.size() - kPathWithheld.size())) {
    if (c <= ' ' || c > '~' || c == '/' || c == '"' || c == '\'' || c == '<' || c == '>') {
      return std::string_view::npos;
    }
  }
  return s;
}

// Nothing when no spaced host is found.
std::optional<std::string> spaced_host_pass(std::string_view text, TextBuffers* buffers) {
  const Pattern& re = spaced_host_pattern();
  Match m;
  if (!next_spaced_host(text, 0, &m)) return std::nullopt;
  std::string out = take_text(buffers, text.size());
  size_t last_end = 0;
  size_t pos = 0;
  // The line end, field boundary and separator of the current line, reused while matches start
  // before them.
  size_t cache_from = std::string_view::npos, cache_line_end = 0, cache_boundary = 0;
  size_t cache_sep = std::string_view::npos;
  // The engine's plain search finds each match; its groups are asked for only when the match
  // could be kept: it must start after the last replacement, be followed by a blank or an
  // apostrophe and not name a service scheme.
  while (pos <= text.size() && next_spaced_host(text, pos, &m)) {
    pos = m.end > m.start ? m.end : m.end + 1;
    if (m.start < last_end || m.end >= text.size()) continue;
    size_t n = 0;
    char32_t after = decode_at(text, m.end, &n);
    if (after != '\'' && !is_blank(after)) continue;
    size_t s = scheme_end(text, m.start, m.end, ":/");
    if (s != std::string_view::npos && is_service_scheme(text.substr(m.start, s - m.start))) {
      continue;
    }
    if (!re.match_at(text, m.start, &m, true)) continue;
    std::string_view host = m.group(3);
    std::string_view rest = text.substr(m.end);
    if (m.start < last_end || rest.empty() || host.empty() || host[0] == '[') continue;
    if (m.has(1) && is_service_scheme(m.group(1))) continue;
    if (m.group(2) == ":/") {
      if (m.has(1) && m.group(1).size() == 1) continue;
      if (is_root_dir_name(host)) continue;
    }
    char32_t first = decode_at(rest, 0, &n);
    if (first == '\'') {
      if (m.start > 0 && text[m.start - 1] == '\'') continue;
    } else if (!is_blank(first)) {
      continue;
    }
    size_t sep_pos = std::string_view::npos;
    if (host.back() == ':') {
      Match w;
      if (!word_pattern().find(rest, 0, &w)) continue;
      std::string_view word = w.group(1);
      if (word.find_first_of("/\\") == std::string_view::npos ||
          word.find("://") != std::string_view::npos || word[0] == '/' || word[0] == '\\') {
        continue;
      }
      sep_pos = w.group_start(1) + m.end;
    } else {
      size_t line_end, boundary;
      bool cached =
          cache_from != std::string_view::npos && m.end >= cache_from && m.end < cache_boundary;
      if (cached) {
        line_end = cache_line_end;
        boundary = cache_boundary;
      } else {
        line_end = next_line_feed(text, m.end);
        boundary = line_end;
        Match b;
        if (value_or_colon_end_pattern().find(text.substr(m.end, line_end - m.end), 0, &b)) {
          boundary = m.end + b.start;
        }
        cache_from = m.end;
        cache_line_end = line_end;
        cache_boundary = boundary;
      }
      (void)line_end;
      if (cached && (cache_sep == std::string_view::npos || cache_sep >= m.end)) {
        sep_pos = cache_sep;
      } else {
        for (size_t i = m.end; i < boundary; ++i) {
          if (is_separator_char(text[i])) {
            sep_pos = i;
            break;
          }
        }
        cache_sep = sep_pos;
      }
      if (sep_pos == std::string_view::npos) {
        Match k;
        if (!key_pattern().find(rest, 0, &k)) continue;
        size_t kn = 0;
        if (!is_uppercase(decode_at(k.group(1), 0, &kn))) continue;
        size_t key_end = m.end + k.group_end(1);
        size_t ln = 0;
        decode_before(text, key_end, &ln);
        sep_pos = key_end - ln;
      }
    }
    // Consume the words up to the separator.
    size_t word_start = m.end;
    for (size_t i = m.end; i < sep_pos;) {
      char32_t c = decode_at(text, i, &n);
      i += n;
      if (is_edge(c)) word_start = i;
    }
    size_t end = text.size();
    for (size_t i = sep_pos; i < text.size();) {
      char32_t c = decode_at(text, i, &n);
      if (is_edge(c)) {
        end = i;
        break;
      }
      i += n;
    }
    Match ke;
    if (kept_ending_pattern().find(text.substr(m.end, end - m.end), 0, &ke)) {
      end = m.end + ke.start;
    } else if (text.substr(word_start, end - word_start).find("://") != std::string_view::npos) {
      end = m.end;
    }
    size_t host_start = m.group_start(3);
    out.append(text.substr(last_end, host_start - last_end));
    std::string_view h = host;
    while (!h.empty() &&
           (h.back() == ':' || h.back() == ';' || h.back() == ',' || h.back() == '.')) {
      h.remove_suffix(1);
    }
    out.append(h).append(kPathWithheld);
    if (end == m.end && first == '\'') {
      out.push_back(' ');
      last_end = m.end + 1;
    } else {
      last_end = end;
    }
  }
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

// Nothing when no withheld storage address is found.
std::optional<std::string> storage_address_pass(std::string_view text, TextBuffers* buffers) {
  const Pattern& re = storage_uri_pattern();
  Match m;
  if (!next_withheld_address(text, 0, &m)) return std::nullopt;
  std::string out = take_text(buffers, text.size());
  size_t last_end = 0;
  size_t pos = 0;
  // As in the spaced-host pass: plain search first, groups only for a match that may be kept.
  while (pos <= text.size() && next_withheld_address(text, pos, &m)) {
    pos = m.end > m.start ? m.end : m.end + 1;
    if (m.start < last_end) continue;
    if (size_t s = plain_address_scheme_end(text, m.start, m.end); s != std::string_view::npos) {
      if (is_service_scheme(text.substr(m.start, s - m.start))) continue;
    } else {
      if (!re.match_at(text, m.start, &m, true)) continue;
      if (m.has(1) && is_service_scheme(m.group(1))) continue;
      if (m.has(2) && is_root_dir_name(m.group(2))) continue;
    }
    size_t p = m.end, mark = m.end;
    int count = 0;
    size_t address_end = std::string_view::npos;
    size_t n = 0;
    while (true) {
      size_t q = p;
      int blanks = 0;
      while (q < text.size() && blanks < 3 && is_blank(decode_at(text, q, &n))) {
        q += n;
        ++blanks;
      }
      if (blanks == 0 || q >= text.size() || is_white_space(decode_at(text, q, &n))) break;
      size_t w = q;
      while (w < text.size()) {
        char32_t c = decode_at(text, w, &n);
        if (is_white_space(c) || c == '"' || c == '<' || c == '>') break;
        w += n;
      }
      std::string_view word = text.substr(q, w - q);
      if (word.empty() || starts_new_item(word)) break;
      char last = word.back();
      if (last == ',' || last == ':' || last == ';') break;
      if (word.find_first_of("/\\") != std::string_view::npos) {
        if (count > 6) break;
        mark = w;
        if (has_file_extension(word).yes) {
          address_end = w;
          break;
        }
        count = 0;
        p = w;
        continue;
      }
      if (has_known_extension(word)) {
        address_end = w;
        break;
      }
      if (++count >= 24) break;
      p = w;
    }
    if (address_end == std::string_view::npos) {
      address_end = mark;
      if (continues_with_name(text, mark, true)) {
        size_t lf = next_line_feed(text, mark);
        Match e;
        address_end = value_or_colon_end_pattern().find(text.substr(mark, lf - mark), 0, &e)
                          ? mark + e.start
                          : lf;
      }
    }
    Match ke;
    bool kept = kept_ending_pattern().find(text.substr(m.end, address_end - m.end), 0, &ke);
    size_t ke_start = 0, ke_end = 0;
    if (kept) {
      ke_start = m.end + ke.start;
      ke_end = m.end + ke.end;
    } else if (anchored_kept_ending_pattern().find(text.substr(address_end), 0, &ke)) {
      kept = true;
      ke_start = address_end + ke.start;
      ke_end = address_end + ke.end;
    }
    if (kept) {
      out.append(text.substr(last_end, m.end - last_end));
      out.append(text.substr(ke_start, ke_end - ke_start));
      size_t lf = next_line_feed(text, ke_end);
      Match e;
      last_end =
          value_end_pattern().find(text.substr(ke_end, lf - ke_end), 0, &e) ? ke_end + e.start : lf;
      continue;
    }
    if (address_end == m.end) continue;
    out.append(text.substr(last_end, m.end - last_end));
    last_end = address_end;
  }
  out.append(text.substr(std::min(last_end, text.size())));
  return out;
}

}  // namespace

// A spaced-host match is a scheme run or a bracketed name, then ":/", then optional parts: its
// first ':' is that of its ":/". So the leftmost match at or after `pos` uses the first ":/" at
// or after `pos` if any match does, and starts right before it: at the first byte of the scheme
// run before it that may start a scheme ([A-Za-z_] after a byte that is not a word byte), or at
// the '<' of a bracketed name that ends right before it. When none uses that ":/", none starts
// before it. Everything after the ":/" is optional and greedy, so the match takes a second '/'
// when there is one, then "[REDACTED EMAIL]" or "[REDACTED]" and an '@' when they stand there,
// then the host run up to the first of / \ ? # " ' < > or white space. A non-ASCII byte in the
// host run (Unicode white space would end it) is left to the engine, on the text cut after the
// ":/".
namespace {

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The start of the spaced-host match that uses the ":/" at `colon`, no earlier than `pos`, or
// npos.
size_t spaced_host_start(std::string_view text, size_t pos, size_t colon) {
  if (colon > pos && text[colon - 1] == '>') {
    size_t k = colon - 1;
    while (k > pos && is_scheme_byte(text[k - 1])) --k;
    bool named = k > pos && text[k - 1] == '<' && k < colon - 1 && is_letter_or_underscore(text[k]);
    return named ? k - 1 : std::string_view::npos;
  }
  size_t run = colon;
  while (run > pos && is_scheme_byte(text[run - 1])) --run;
  for (size_t s = run; s < colon; ++s) {
    if (is_letter_or_underscore(text[s]) && (s == 0 || !is_word_byte(text[s - 1]))) return s;
  }
  return std::string_view::npos;
}

// The end of the match that uses the ":/" at `colon`, or npos where a non-ASCII byte leaves it
// to the engine.
size_t spaced_host_end(std::string_view text, size_t colon) {
  size_t i = colon + 2;
  if (i < text.size() && text[i] == '/') ++i;
  for (std::string_view redacted :
       {std::string_view("[REDACTED EMAIL]"), std::string_view("[REDACTED]")}) {
    if (text.substr(i, redacted.size()) == redacted) {
      i += redacted.size();
      if (i < text.size() && text[i] == '@') ++i;
      break;
    }
  }
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return std::string_view::npos;
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' ||
        c == '>' || (c >= 0x09 && c <= 0x0D) || c == ' ') {
      break;
    }
  }
  return i;
}

}  // namespace

bool next_spaced_host(std::string_view text, size_t pos, Match* m) {
  const Pattern& re = spaced_host_pattern();
  while (pos < text.size()) {
    size_t colon = find_literal(text, ":/", pos);
    if (colon == std::string_view::npos) return false;
    size_t start = spaced_host_start(text, pos, colon);
    if (start != std::string_view::npos) {
      size_t end = spaced_host_end(text, colon);
      if (end != std::string_view::npos) {
        m->text = text;
        m->start = start;
        m->end = end;
        m->groups.assign(1, text.substr(start, end - start));
        return true;
      }
      if (re.find_extent(text.substr(0, colon + 2), start, m)) {
        return re.match_at(text, m->start, m);
      }
    }
    pos = colon + 1;
  }
  return false;
}

// Every match of the storage address pattern ends with "/[path withheld]" and holds no other:
// its parts before that hold no '/' past the scheme's "//" and no white space but the one inside
// "[REDACTED EMAIL]" and a blank or line feed as its first character. So the leftmost match at
// or after `pos` is the leftmost one that ends with the first such text at or after `pos`, and
// starts after the last line feed before it at the earliest; when none ends there, none starts
// before the text's first character after it. The engine searches only that stretch.
bool next_withheld_address(std::string_view text, size_t pos, Match* m) {
  const Pattern& re = storage_uri_pattern();
  while (pos <= text.size()) {
    size_t at = text.find(kPathWithheld, pos);
    if (at == std::string_view::npos) return false;
    const size_t stop = at + kPathWithheld.size();
    const void* lf = memrchr(text.data() + pos, '\n', at - pos);
    size_t from =
        lf == nullptr ? pos : static_cast<size_t>(static_cast<const char*>(lf) - text.data());
    if (re.find_extent(text.substr(0, stop), from, m)) {
      m->text = text;
      return true;
    }
    pos = at + 1;
  }
  return false;
}

bool is_service_scheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  std::string lower = ascii_lower(scheme);
  return std::find(kServiceSchemes.begin(), kServiceSchemes.end(), lower) != kServiceSchemes.end();
}

std::optional<std::string> maybe_withhold_url_continuations(std::string_view text) {
  return maybe_withhold_url_continuations(text, nullptr);
}

std::optional<std::string> maybe_withhold_url_continuations(std::string_view text,
                                                            TextBuffers* buffers) {
  std::optional<std::string> spaced;
  if (holds(text, ":/")) spaced = spaced_host_pass(text, buffers);
  std::string_view now = spaced ? std::string_view(*spaced) : text;
  if (!holds(now, "[path withheld]")) return spaced;
  std::optional<std::string> stored = storage_address_pass(now, buffers);
  if (!stored) return spaced;
  if (spaced) give_text(buffers, std::move(*spaced));
  return stored;
}

std::string withhold_url_continuations(std::string_view text) {
  std::optional<std::string> out = maybe_withhold_url_continuations(text);
  return out ? std::move(*out) : std::string(text);
}

}  // namespace corvane::log_redaction

/*
 * Splits text at line feeds and decides line by line what survives. Dropping takes two passes,
 * first the headers and then a state carried from line to line, because a line without a header
 * shares the fate of the record above it. Trimming works back from the end of the text, and the
 * line limit hands its result to the byte limit.
 */
#include "excerpt.h"

#include <vector>

#include "patterns.h"
#include "unicode.h"

namespace corvane::log_redaction::reference {

std::optional<LogHeader> parse_log_header(std::string_view line) {
  Match m;
  if (redaction_pattern(kPlainLogHeader).find(line, 0, &m)) {
    return LogHeader{std::string(m.group(2)), std::string(m.group(1))};
  }
  if (redaction_pattern(kJsonLogHeader).find(line, 0, &m)) {
    return LogHeader{std::string(m.group(1)), std::nullopt};
  }
  return std::nullopt;
}

std::string drop_debug_records(std::string_view text, bool at_record_boundary) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  std::vector<std::optional<LogHeader>> headers;
  headers.reserve(lines.size());
  bool any_header = false;
  for (auto l : lines) {
    headers.push_back(parse_log_header(l));
    any_header = any_header || headers.back().has_value();
  }
  // Text that may start inside a record loses the lines before its first header, since their level
  // is unknown; with no header at all, everything stays.
  bool dropping = !at_record_boundary && any_header;
  std::optional<std::string> held;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& h = headers[i];
    if (h) {
      // A header within a dropped record's own text must not end that record: with 10:00:05 held,
      // a header at 10:00:03 or one without a timestamp is dropped too. With nothing held, the
      // level alone decides.
      bool inside =
          dropping && ((!h->timestamp && held) || (h->timestamp && held && *h->timestamp < *held));
      if (!inside) {
        if (h->level == "DEBUG" || h->level == "TRACE" || h->level == "NOTSET") {
          dropping = true;
          held = h->timestamp;
        } else {
          dropping = false;
          held.reset();
        }
      }
    }
    if (!dropping) out.append(lines[i]);
  }
  return out;
}

std::string keep_last_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t start = boundary_at_or_after(text, text.size() - max_bytes);
  std::string_view rest = text.substr(start);
  size_t lf = rest.find('\n');
  // With 6 bytes allowed, the lines ab, cdef and gh are first cut to def and gh, then def goes. A
  // cut line with nothing after it stays.
  if (lf != std::string_view::npos && lf + 1 < rest.size()) rest = rest.substr(lf + 1);
  return std::string(rest);
}

std::string keep_last_lines(std::string_view text, size_t lines, size_t max_bytes) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t want = lines < 1 ? 1 : lines;
  size_t start = 0;
  size_t pos = text.size();
  for (size_t found = 0; found < want; ++found) {
    // After a line feed at index 0, pos - 1 would wrap round and search the whole text again.
    size_t lf = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
    if (lf == std::string_view::npos) {
      start = 0;
      break;
    }
    start = lf + 1;
    pos = lf;
  }
  return keep_last_bytes(text.substr(start), max_bytes);
}

}  // namespace corvane::log_redaction::reference

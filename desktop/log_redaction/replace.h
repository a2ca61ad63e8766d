#pragma once
// Replace-every-match driver shared by the passes: leftmost-first matches from left to right
// without overlap (after an empty match the search resumes one character further on); the text
// between matches is copied unchanged and `on_match` appends the replacement for each match.
// `buffers`, when given, gives the output's storage.

#include <optional>
#include <string>
#include <string_view>

#include "corvane/log_redaction/pattern.h"
#include "corvane/log_redaction/text_buffers.h"
#include "corvane/log_redaction/unicode.h"

namespace corvane::log_redaction {

/// `replace_all`, or nothing when `pattern` does not match (so the caller keeps `text` uncopied).
template <class OnMatch>
std::optional<std::string> replace_all_found(const Pattern& pattern, std::string_view text,
                                             OnMatch&& on_match, TextBuffers* buffers = nullptr) {
  Match m;
  size_t pos = 0;
  if (!pattern.find(text, 0, &m)) return std::nullopt;
  std::string out = take_text(buffers, text.size());
  size_t copied = 0;
  do {
    out.append(text.substr(copied, m.start - copied));
    on_match(m, out);
    copied = m.end;
    pos = m.end;
    if (m.end == m.start) {
      size_t len = 0;
      decode_at(text, pos, &len);
      if (len == 0) break;
      out.append(text.substr(pos, len));
      pos += len;
      copied = pos;
    }
  } while (pos <= text.size() && pattern.find(text, pos, &m));
  out.append(text.substr(copied));
  return out;
}

template <class OnMatch>
std::string replace_all(const Pattern& pattern, std::string_view text, OnMatch&& on_match,
                        TextBuffers* buffers = nullptr) {
  std::optional<std::string> out = replace_all_found(pattern, text, on_match, buffers);
  return out ? std::move(*out) : std::string(text);
}

/// The same for a search of its own, `next(text, pos, &m)`, whose matches are never empty: each
/// search resumes at the last match's end. `first` is the first match, already found.
template <class Next, class OnMatch>
std::string replace_found_from(std::string_view text, Match first, Next&& next, OnMatch&& on_match,
                               TextBuffers* buffers = nullptr) {
  Match& m = first;
  std::string out = take_text(buffers, text.size());
  size_t copied = 0;
  do {
    out.append(text.substr(copied, m.start - copied));
    copied = m.end;
    on_match(m, out);
  } while (next(text, m.end, &m));
  out.append(text.substr(copied));
  return out;
}

template <class Next, class OnMatch>
std::string replace_found(std::string_view text, Next&& next, OnMatch&& on_match) {
  Match m;
  if (!next(text, 0, &m)) return std::string(text);
  return replace_found_from(text, std::move(m), next, on_match);
}

/// The same, or nothing when `next` finds no match (so the caller keeps `text` uncopied).
template <class Next, class OnMatch>
std::optional<std::string> replace_found_any(std::string_view text, Next&& next, OnMatch&& on_match,
                                             TextBuffers* buffers = nullptr) {
  Match m;
  if (!next(text, 0, &m)) return std::nullopt;
  return replace_found_from(text, std::move(m), next, on_match, buffers);
}

/// The same, handing `text` back uncopied when nothing matches (and its storage to `buffers`
/// when something does).
template <class Next, class OnMatch>
std::string replace_found(std::string&& text, Next&& next, OnMatch&& on_match,
                          TextBuffers* buffers = nullptr) {
  Match m;
  if (!next(std::string_view(text), 0, &m)) return std::move(text);
  std::string out = replace_found_from(text, std::move(m), next, on_match, buffers);
  give_text(buffers, std::move(text));
  return out;
}

/// Replaces every match by a fixed text.
inline std::string replace_all_with(const Pattern& pattern, std::string_view text,
                                    std::string_view replacement, TextBuffers* buffers = nullptr) {
  return replace_all(
      pattern, text, [&](const Match&, std::string& out) { out.append(replacement); }, buffers);
}

/// The first match of `pattern` in `text`, or false.
inline bool first_match(const Pattern& pattern, std::string_view text, Match* m) {
  return pattern.find(text, 0, m);
}

}  // namespace corvane::log_redaction

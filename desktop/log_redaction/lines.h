#pragma once
// Line-at-a-time passes: the text is split at every line feed (the last piece, after the last
// line feed, may be empty), each piece goes through `fn`, and the results are joined with one
// line feed between each two, so every line feed, a trailing one included, stays.

#include <string>
#include <string_view>

#include "corvane/log_redaction/text_room.h"

namespace corvane::log_redaction {

template <class F>
std::string per_line(std::string_view text, F&& fn) {
  std::string out;
  out.reserve(text_room(text.size()));
  size_t start = 0;
  while (true) {
    size_t lf = text.find('\n', start);
    out.append(fn(text.substr(start, (lf == std::string_view::npos ? text.size() : lf) - start)));
    if (lf == std::string_view::npos) break;
    out.push_back('\n');
    start = lf + 1;
  }
  return out;
}

}  // namespace corvane::log_redaction

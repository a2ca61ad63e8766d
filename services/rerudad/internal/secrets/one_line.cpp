/*
 * Folds and cuts in one pass: white space is only remembered when met and written as a single
 * space once another character follows, which drops it at both ends.
 */
#include "secrets/one_line.h"

#include "corvane/common/utf8.h"

namespace rerudad::secrets {

std::string oneLine(std::string_view text) {
  constexpr std::size_t kMaxChars = 400;
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = corvane::utf8::decode_at(text, i);
    const std::size_t len = d ? d->length : 1;
    if (d && corvane::utf8::is_white_space(d->code_point)) {
      pending_space = !out.empty();
      i += len;
      continue;
    }
    if (pending_space) {
      if (chars == kMaxChars) return out + "…";
      out += ' ';
      ++chars;
      pending_space = false;
    }
    // Reached only with another character waiting, so a text of exactly 400 stays whole.
    if (chars == kMaxChars) return out + "…";
    out.append(text.substr(i, len));
    ++chars;
    i += len;
  }
  return out;
}

}  // namespace rerudad::secrets

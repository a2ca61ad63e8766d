#include "config/text.h"

#include "corvane/common/utf8.h"

namespace rerudad::config {
namespace {

// Byte length of a white-space character at the start of `s`, 0 when there is none.
std::size_t spaceAtStart(std::string_view s) {
  const auto d = corvane::utf8::decode_at(s, 0);
  return d && corvane::utf8::is_white_space(d->code_point) ? d->length : 0;
}

// Byte length of a white-space character ending at the end of `s`, 0 when there is none.
std::size_t spaceAtEnd(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string> commaList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const auto [item, rest, found] = cut(s, ",");
    const std::string_view t = Trim(item);
    if (!t.empty()) out.emplace_back(t);
    if (!found) break;
    s = rest;
  }
  return out;
}

CutResult cut(std::string_view s, std::string_view sep) {
  const std::size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace rerudad::config

#pragma once
// Small text rules of the configuration: trimming white space the way the settings' authors
// expect (ASCII and Unicode spaces), comma lists, cutting at a separator. Pure; thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rerudad::config {

// `s` without leading and trailing white space (ASCII and Unicode White_Space).
std::string_view Trim(std::string_view s);

// Split at every ",", trim each item, drop empty items ("a, ,b," gives a and b).
std::vector<std::string> commaList(std::string_view s);

// The text before and after the first `sep`, and whether it was found (before = whole when not).
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
CutResult cut(std::string_view s, std::string_view sep);

// Joins `items` with `sep`.
std::string Join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace rerudad::config

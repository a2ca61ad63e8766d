#pragma once
// Shell-style wildcard matching of a whole text: "*" matches any run of characters other than
// "/", "?" one such character, "[...]" one character of the class (ranges "a-z", "^" after "["
// negates, "\" escapes inside and outside classes). A malformed pattern (an unclosed or empty
// class, a bad range, a trailing "\") matches nothing. Characters are bytes. Pure; thread-safe.

#include <string_view>

namespace rerudad::policy {

bool globMatch(std::string_view pattern, std::string_view text);

}  // namespace rerudad::policy

#pragma once
// ASCII case folding: A-Z become a-z and every other byte stays as it is, so UTF-8 text and
// the process locale cannot change the result (names, schemes, hosts and header keys).

#include <string>
#include <string_view>

namespace corvane {

std::string ascii_lower(std::string_view text);

}  // namespace corvane

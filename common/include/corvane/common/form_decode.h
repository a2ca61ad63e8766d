#pragma once
// Decoding of one form-encoded (query) key or value: '+' is a space and "%XX" a byte; a '%'
// not followed by two hex digits stays as it is. Pure; thread-safe.

#include <string>
#include <string_view>

namespace corvane {

std::string form_decode(std::string_view text);

}  // namespace corvane

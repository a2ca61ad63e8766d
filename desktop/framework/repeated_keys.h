#pragma once
// Finds object members whose key repeats within the same object of a JSON text. A parsed value
// keeps only one of them, so a reader that must refuse repeated keys (a record with fixed
// fields) asks for them here. Pure; thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::framework {

// The JSON pointers of every repeated member (the second and later occurrence), relative to the
// value at pointer `under` ("" for the whole text; members outside it are not reported). Empty
// for a text that does not parse.
std::vector<std::string> repeated_keys(std::string_view json_text, std::string_view under = "");

}  // namespace corvane::framework

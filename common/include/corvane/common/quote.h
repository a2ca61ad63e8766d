#pragma once
// Quoting of texts for messages: the text in double quotes, with a backslash before `"` and `\`,
// the usual escapes for control characters (\a \b \f \n \r \t \v), \xNN for other control bytes
// and for bytes that are not valid UTF-8, \u00NN for DEL..U+009F; printable UTF-8 stays as it is.
// Pure; thread-safe.

#include <string>
#include <string_view>

namespace corvane {

std::string quoted_text(std::string_view text);

}  // namespace corvane

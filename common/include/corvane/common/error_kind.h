#pragma once
// Kinds of error. A kind is a code carried by the Error itself, apart from its message, and kept
// through `with_context`; `error_is` compares codes, so no message text, whatever a peer put in
// it, can make an error pass for another kind. Pure; thread-safe.

#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane {

// An error of `kind` whose message is the kind's text, then ": " and `detail` when given.
Error make_kind_error(std::string_view kind, std::string_view detail = {});

// True when `error` was made of `kind`, however many contexts were put in front of it.
bool error_is(const Error& error, std::string_view kind);

}  // namespace corvane

#pragma once
// Kinds of error recognised through wrapping. An error of a kind has a message that is the kind's
// text, or that text then ": " and detail; callers that add context put "context: " in front, so
// the kind is found at the start of the message or right after a ": ". Pure; thread-safe.

#include <string>
#include <string_view>

#include "corvane/common/error.h"

namespace corvane {

// An error of `kind` with `detail` after it ("kind: detail"); no detail gives the kind alone.
Error make_kind_error(std::string_view kind, std::string_view detail = {});

// True when `error` is of `kind`, however many contexts were put in front of it.
bool error_is(const Error& error, std::string_view kind);

}  // namespace corvane

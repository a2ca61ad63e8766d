/*
 * Passes each call straight to corvane's shared error-kind helpers, so the matching and the
 * message format are decided there.
 */
#include "yamux/errors.h"

#include "corvane/common/error_kind.h"

namespace rerudad::yamux {

bool Is(const corvane::Error& error, std::string_view kind) {
  return corvane::error_is(error, kind);
}

corvane::Error MakeError(std::string_view kind) { return corvane::make_kind_error(kind); }

corvane::Error MakeError(std::string_view kind, std::string_view detail) {
  return corvane::make_kind_error(kind, detail);
}

}  // namespace rerudad::yamux

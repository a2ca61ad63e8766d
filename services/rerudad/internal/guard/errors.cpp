/*
 * Makes and recognises refusals through the one kind `ErrForbidden`, so both sides always agree.
 */
#include "guard/errors.h"

#include "corvane/common/error_kind.h"

namespace rerudad::guard {

corvane::Error Forbidden(std::string_view detail) {
  return corvane::make_kind_error(ErrForbidden, detail);
}

bool IsForbidden(const corvane::Error& error) { return corvane::error_is(error, ErrForbidden); }

}  // namespace rerudad::guard
